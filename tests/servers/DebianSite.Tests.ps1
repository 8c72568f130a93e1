# deploy/debian on Debian's nginx package: the site file, install-site and the
# certbot deploy hook, installed into a copy of the package's stock files
# (debian-nginx/, with the stock default site enabled as on a fresh server)
# and tried with nginx -t, nginx -T and a running nginx on loopback
# (debiansite.py moves system paths below a work folder and 80/443 to free
# ports). deploy/nginx.conf is the twin: the values tuned there must reach
# the installed configuration.
# Run with SSL_CERT_FILE=<test CA folder>/trust.pem (see README.md) after scripts/build.

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Servers.psm1') -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'e2e', 'publish', 'PublishTool.psm1')) -Force
    $script:Trust = Initialize-TestCa
    $script:CaDir = Split-Path $script:Trust
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    $script:InstallSite = [IO.Path]::Combine($repo, 'deploy', 'debian', 'install-site')
    $script:DeployConf = [IO.Path]::Combine($repo, 'deploy', 'nginx.conf')
    $script:Stock = Join-Path $PSScriptRoot 'debian-nginx'
    $script:DebianEtc = Join-Path $PSScriptRoot 'debian-etc.sh'
    $script:HookSource = [IO.Path]::Combine($repo, 'deploy', 'debian', 'certbot-deploy-hook')

    # A store as the publisher leaves it: install-site serves only a store.
    $script:SmallStore = Join-Path $TestDrive 'small-store'
    $smallRelease = Join-Path $TestDrive 'small-release'
    Write-GameFiles -Root $smallRelease -Files @{ 'bin64/vesk.bin' = [Text.Encoding]::UTF8.GetBytes('client'); 'data/readme.txt' = [Text.Encoding]::UTF8.GetBytes('small') }
    $published = Invoke-Publisher build --version '1.0.0' $smallRelease $script:SmallStore
    if ($published.ExitCode -ne 0) { throw "publish failed: $($published.StdErr)" }

    function Invoke-DebianSite([string]$Mode) {
        $work = Join-Path $TestDrive "compose-$Mode"
        Invoke-Program '/usr/bin/python3' @((Join-Path $PSScriptRoot 'debiansite.py'), '--root', $script:SmallStore, '--work', $work,
            '--ca-dir', $script:CaDir, "--$Mode")
    }

    # COMMAND run on /etc as a server without systemd has it (debian-etc.sh);
    # returns the run and the folder that holds what it wrote below /etc.
    function Invoke-OnDebianEtc([string[]]$Command) {
        $work = Join-Path $TestDrive "etc-layer-$([Guid]::NewGuid().ToString('N'))"
        $run = Invoke-Program $script:DebianEtc (@($work, $script:CaDir, 'patch.example.net') + $Command)
        [pscustomobject]@{ ExitCode = $run.ExitCode; StdOut = $run.StdOut; StdErr = $run.StdErr; Written = Join-Path $work 'upper' }
    }

    # nginx statements of a configuration, comments dropped and blanks
    # folded, so a multi-line directive compares as one text.
    function Get-NginxStatements([string]$Text) {
        $noComments = ($Text -split "`n" | ForEach-Object { $_ -replace '^(\s*[^#''"]*(''[^'']*''|"[^"]*"|[^#''"])*?)\s*#.*$', '$1' }) -join "`n"
        @($noComments -split '[;{}]' | ForEach-Object { ($_ -replace '\s+', ' ').Trim() } | Where-Object { $_ })
    }

    function Get-FileDigests([string]$Dir) {
        @(Get-ChildItem -LiteralPath $Dir -Recurse -File | Sort-Object FullName |
            ForEach-Object { "$($_.FullName.Substring($Dir.Length)) $(Get-Sha256Hex -LiteralPath $_.FullName)" }) -join "`n"
    }

    function New-StockEtc([string]$Name) {
        $etc = Join-Path $TestDrive $Name
        [void][IO.Directory]::CreateDirectory($etc)
        Copy-Item -LiteralPath $script:Stock -Destination (Join-Path $etc 'nginx') -Recurse
        $etc
    }
}

Describe 'deploy/debian installed beside the stock nginx.conf of Debian''s package' {

    BeforeAll {
        $test = Invoke-DebianSite 'test'
        $dump = Invoke-DebianSite 'dump'
        $script:Composed = Get-NginxStatements $dump.StdOut
        $script:Reference = Get-NginxStatements ([IO.File]::ReadAllText($script:DeployConf))
    }

    It 'passes nginx -t with the stock default site still enabled' {
        $test.ExitCode | Should -Be 0 -Because $test.StdOut
        $test.StdOut | Should -Match 'test is successful'
        $dump.StdOut | Should -Match '(?m)^# configuration file .*/sites-enabled/hollowmere:'
        $dump.StdOut | Should -Match '(?m)^# configuration file .*/sites-enabled/default:'
    }

    # The values deploy/nginx.conf was tuned to (or must keep for the
    # launcher), as its own statements: the installed configuration holds each.
    It 'keeps <Name> as deploy/nginx.conf sets it' -ForEach @(
        @{ Name = 'worker_connections'; MainFile = $true }
        @{ Name = 'worker_rlimit_nofile'; MainFile = $true }
        @{ Name = 'keepalive_requests' }
        @{ Name = 'keepalive_timeout' }
        @{ Name = 'server_tokens' }
        @{ Name = 'log_format' }
        @{ Name = 'ssl_protocols' }
        @{ Name = 'ssl_ciphers' }
        @{ Name = 'ssl_prefer_server_ciphers' }
        @{ Name = 'ssl_session_cache' }
        @{ Name = 'ssl_session_timeout' }
        @{ Name = 'ssl_session_tickets' }
        @{ Name = 'add_header' }
        @{ Name = 'default_type' }
        @{ Name = 'location' }
    ) {
        $wanted = @($script:Reference | Where-Object { $_ -like "$Name *" })
        $wanted.Count | Should -BeGreaterThan 0 -Because "deploy/nginx.conf sets $Name"
        foreach ($statement in $wanted) { $script:Composed | Should -Contain $statement }
        if ($MainFile) {
            # Main-context values exist once: the stock value must be gone.
            @($script:Composed | Where-Object { $_ -like "$Name *" }) | Should -Be $wanted
        }
    }

    It 'install-site run twice leaves what the first run left, and keeps the stock nginx.conf aside once' {
        $etc = New-StockEtc 'etc-twice'
        $first = Invoke-Program $script:InstallSite @('--etc', $etc, 'patch.example.net', $script:SmallStore)
        $first.ExitCode | Should -Be 0 -Because $first.StdErr
        $afterFirst = Get-FileDigests $etc
        $second = Invoke-Program $script:InstallSite @('--etc', $etc, 'patch.example.net', $script:SmallStore)
        $second.ExitCode | Should -Be 0 -Because $second.StdErr
        Get-FileDigests $etc | Should -BeExactly $afterFirst
        Get-Sha256Hex -LiteralPath (Join-Path $etc 'nginx/nginx.conf.before-hollowmere') |
            Should -BeExactly (Get-Sha256Hex -LiteralPath (Join-Path $script:Stock 'nginx.conf'))
        (Get-Item -LiteralPath (Join-Path $etc 'nginx/sites-enabled/hollowmere')).LinkTarget | Should -BeExactly '../sites-available/hollowmere'
        $site = [IO.File]::ReadAllText((Join-Path $etc 'nginx/sites-available/hollowmere'))
        $site | Should -Match 'ssl_certificate /etc/letsencrypt/live/patch\.example\.net/fullchain\.pem;'
        $hook = Get-Item -LiteralPath (Join-Path $etc 'letsencrypt/renewal-hooks/deploy/hollowmere-nginx-reload')
        $hook.UnixFileMode.HasFlag([IO.UnixFileMode]::UserExecute) | Should -BeTrue
    }

    # OUT_DIR is what every player's request reads: a folder that is not a
    # store passes nginx -t and answers every manifest request with 404.
    It 'install-site refuses <Why> with exit 2, saying so, and writes nothing' -ForEach @(
        @{ Why = 'a URL for a host'; HostName = 'https://patch.example.net'; OutDir = 'STORE'; Says = 'HOST is not a DNS name' }
        @{ Why = 'a host with a blank'; HostName = 'patch example.net'; OutDir = 'STORE'; Says = 'HOST is not a DNS name' }
        @{ Why = 'a relative store'; HostName = 'patch.example.net'; OutDir = 'srv/hollowmere'; Says = 'must be an absolute path' }
        @{ Why = 'a store nginx would split'; HostName = 'patch.example.net'; OutDir = 'STORE/hollow mere'; Says = 'must be an absolute path' }
        @{ Why = 'a store with a ;'; HostName = 'patch.example.net'; OutDir = 'STORE;root'; Says = 'must be an absolute path' }
        @{ Why = 'a store with a variable'; HostName = 'patch.example.net'; OutDir = '/srv/$host'; Says = 'must be an absolute path' }
        @{ Why = 'a store with braces'; HostName = 'patch.example.net'; OutDir = 'STORE{x}'; Says = 'must be an absolute path' }
        @{ Why = 'a store with a newline'; HostName = 'patch.example.net'; OutDir = "STORE`nroot /"; Says = 'must be an absolute path' }
        @{ Why = 'a folder that does not exist'; HostName = 'patch.example.net'; OutDir = 'STORE-missing'; Says = 'no folder at .*STORE-missing' }
        @{ Why = 'a file'; HostName = 'patch.example.net'; OutDir = 'STORE/launcher/manifest.json'; Says = 'is a file, not a folder' }
        @{ Why = 'a folder without launcher/manifest.json'; HostName = 'patch.example.net'; OutDir = 'STORE/launcher'; Says = 'no store at .*launcher/manifest.json missing' }
        @{ Why = 'the root folder'; HostName = 'patch.example.net'; OutDir = '/'; Says = "OUT_DIR is '/'" }
        @{ Why = 'a path with ..'; HostName = 'patch.example.net'; OutDir = 'STORE/launcher/..'; Says = "'\.\.'" }
    ) {
        $etc = New-StockEtc "etc-refused-$([Guid]::NewGuid().ToString('N'))"
        $before = Get-FileDigests $etc
        $r = Invoke-Program $script:InstallSite @('--etc', $etc, $HostName, $OutDir.Replace('STORE', $script:SmallStore))
        $r.ExitCode | Should -Be 2
        $r.StdErr | Should -Match "^install-site: .*$($Says.Replace('STORE', [regex]::Escape($script:SmallStore)))"
        Get-FileDigests $etc | Should -BeExactly $before
    }

    It 'install-site --help prints its usage and exits 0' {
        $r = Invoke-Program $script:InstallSite @('--help')
        $r.ExitCode | Should -Be 0 -Because $r.StdErr
        $r.StdOut | Should -Match '^usage: install-site '
        $r.StdErr | Should -BeNullOrEmpty
    }
}

Describe 'install-site and the deploy hook on a server without systemd' {

    BeforeAll {
        $script:Install = Invoke-OnDebianEtc @($script:InstallSite, 'patch.example.net', $script:SmallStore)
        $script:Hook = Invoke-OnDebianEtc @('/bin/sh', '-c',
            "'$($script:InstallSite)' patch.example.net '$($script:SmallStore)' >/dev/null 2>&1; exec /etc/letsencrypt/renewal-hooks/deploy/hollowmere-nginx-reload")
    }

    It 'install-site writes the site, passes nginx -t, then names the step that needs systemd and what to run instead' {
        [IO.File]::Exists([IO.Path]::Combine($script:Install.Written, 'nginx', 'sites-available', 'hollowmere')) | Should -BeTrue
        "$($script:Install.StdOut)$($script:Install.StdErr)" | Should -Match 'test is successful'
        $script:Install.ExitCode | Should -Be 1 -Because $script:Install.StdErr
        $script:Install.StdErr | Should -Match '(?m)^install-site: .*systemd is not running'
        $script:Install.StdErr | Should -Match 'nginx -s reload'
    }

    It 'the deploy hook says nginx was not reloaded and what to run instead' {
        $script:Hook.ExitCode | Should -Be 1 -Because $script:Hook.StdErr
        $script:Hook.StdErr | Should -Match 'systemd is not running'
        $script:Hook.StdErr | Should -Match 'nginx -s reload'
    }
}

Describe 'the installed site served on loopback, as Debian''s nginx serves it' {

    BeforeAll {
        $store = Join-Path $TestDrive 'store'
        $release = Join-Path $TestDrive 'release'
        $bytes = [byte[]]::new(70000)
        [Random]::new(5).NextBytes($bytes)
        Write-GameFiles -Root $release -Files @{ 'bin64/vesk.bin' = $bytes; 'data/readme.txt' = [Text.Encoding]::UTF8.GetBytes('hi') }
        $published = Invoke-Publisher build --version '4.8.2' $release $store
        if ($published.ExitCode -ne 0) { throw "publish failed: $($published.StdErr)" }
        $script:Site = Start-DebianSiteServer -Root $store
        $script:Store = $store
        $token = 'Zm9vYmFyLXRva2VuLTEyMw'
        [IO.File]::WriteAllText((Join-Path $script:Site.Webroot ".well-known/acme-challenge/$token"), 'token.thumbprint')
        $script:Token = $token

        # One request with curl; status, Location and body (the test CA trusted).
        function Invoke-CurlHead([string]$Url, [string]$HostHeader) {
            $body = Join-Path $TestDrive "body-$([Guid]::NewGuid().ToString('N'))"
            $h = @(if ($HostHeader) { '-H', "Host: $HostHeader" })
            $figures = & curl -sS --cacert $script:Trust -o $body -w '%{http_code} %{redirect_url} %{content_type}' @h $Url 2>&1
            $code, $location, $type = "$figures".Split(' ', 3)
            [pscustomobject]@{
                Status = [int]$code; Location = $location; ContentType = $type
                Body = if (Test-Path -LiteralPath $body) { [IO.File]::ReadAllText($body) } else { '' }
            }
        }
        # Whether the served certificate is the one curl accepts: 0, or curl's exit code.
        function Test-ServedCertificate { & curl -sS --cacert $script:Trust -o /dev/null "$($script:Site.BaseUri)/launcher/manifest.json" 2>$null; $LASTEXITCODE }
        function Wait-ServedCertificate([int]$Expected) {
            $deadline = [DateTime]::UtcNow.AddSeconds(10)
            do { $now = Test-ServedCertificate; if ($now -eq $Expected) { break }; Start-Sleep -Milliseconds 100 }
            while ([DateTime]::UtcNow -lt $deadline)
            $now
        }
        function Invoke-DeployHook {
            $hook = Join-Path $script:Site.Work 'etc/letsencrypt/renewal-hooks/deploy/hollowmere-nginx-reload'
            Invoke-Program $hook @() @{ PATH = "$($script:Site.Bin):$env:PATH" }
        }
        function Copy-Certificate([string]$Kind) {
            Copy-Item -LiteralPath (Join-Path $script:CaDir "$Kind.pem") -Destination (Join-Path $script:Site.Live 'fullchain.pem') -Force
            Copy-Item -LiteralPath (Join-Path $script:CaDir "$Kind.key") -Destination (Join-Path $script:Site.Live 'privkey.pem') -Force
        }
    }

    AfterAll {
        if ($script:Site) { $script:Site.Stop() }
    }

    It 'passes verify --url: status, headers, TLS 1.2 and every blob' {
        $r = Invoke-Publisher verify --url $script:Site.BaseUri --cacert $script:Trust $script:Store
        $r.ExitCode | Should -Be 0 -Because "$($r.StdOut)$($r.StdErr)"
    }

    It 'answers the ACME challenge on port 80 for <HostName> (<Site>)' -ForEach @(
        @{ HostName = 'patch.example.net'; Site = 'this site, for renewals' }
        @{ HostName = 'other.example.org'; Site = 'the stock default site, for the first certificate' }
    ) {
        $r = Invoke-CurlHead "$($script:Site.HttpUri)/.well-known/acme-challenge/$($script:Token)" $HostName
        $r.Status | Should -Be 200
        $r.Body | Should -BeExactly 'token.thumbprint'
    }

    It 'redirects <Path> on port 80 to https' -ForEach @(
        @{ Path = '/launcher/manifest.json' }
        @{ Path = '/' }
        @{ Path = '/.well-known/security.txt' }
        @{ Path = '/.well-known/acme-challengeX' }
    ) {
        $r = Invoke-CurlHead "$($script:Site.HttpUri)$Path" 'patch.example.net'
        $r.Status | Should -Be 301
        $r.Location | Should -BeExactly "https://patch.example.net$Path"
    }

    It 'answers 404 on port 80 for a challenge file that is not there' {
        (Invoke-CurlHead "$($script:Site.HttpUri)/.well-known/acme-challenge/missing" 'patch.example.net').Status | Should -Be 404
    }

    It 'carries 1,100 requests over one connection and logs them in the hollowmere format' {
        # nginx's default keepalive_requests (1000) would close it after 1,000.
        $config = Join-Path $TestDrive 'many.curlrc'
        $url = "$($script:Site.BaseUri)/launcher/manifest.json"
        [IO.File]::WriteAllLines($config, [string[]](1..1100 | ForEach-Object { "url = `"$url`"`noutput = `"/dev/null`"" }))
        $connects = & curl -sS --cacert $script:Trust -K $config -w '%{num_connects}\n' 2>&1
        $LASTEXITCODE | Should -Be 0 -Because "$connects"
        (@($connects) | Measure-Object -Sum).Sum | Should -Be 1
        $lines = @([IO.File]::ReadAllLines($script:Site.AccessLog) | Where-Object { $_ -match ' req=1100$' })
        $lines.Count | Should -Be 1
        $lines[0] | Should -Match '^127\.0\.0\.1 - - \[[^\]]+\] "GET /launcher/manifest\.json HTTP/1\.1" 200 \d+ "-" "curl/[^"]+" conn=\d+ req=1100$'
    }

    Context 'certificate renewal' {

        AfterAll {
            Copy-Certificate 'server'
            [void](Invoke-DeployHook)
        }

        It 'nginx serves a renewed certificate only after the deploy hook, which reloads it' {
            Test-ServedCertificate | Should -Be 0
            # A certificate that curl refuses makes the change visible from outside.
            Copy-Certificate 'expired'
            Test-ServedCertificate | Should -Be 0 -Because 'nginx reads certificate files only at start and reload'
            $hook = Invoke-DeployHook
            $hook.ExitCode | Should -Be 0 -Because $hook.StdErr
            Wait-ServedCertificate 60 | Should -Be 60
            Copy-Certificate 'server'
            (Invoke-DeployHook).ExitCode | Should -Be 0
            Wait-ServedCertificate 0 | Should -Be 0
        }

        It 'the deploy hook fails and reloads nothing when the configuration no longer passes nginx -t' {
            $site = Join-Path $script:Site.Work 'etc/nginx/sites-available/hollowmere'
            $good = [IO.File]::ReadAllText($site)
            try {
                [IO.File]::AppendAllText($site, "`nthis is not a directive;`n")
                Copy-Certificate 'expired'
                $calls = Join-Path $script:Site.Bin 'calls'
                $before = @(Get-Content -LiteralPath $calls -ErrorAction SilentlyContinue).Count
                $hook = Invoke-DeployHook
                $hook.ExitCode | Should -Not -Be 0
                # What the hook asked of the stand-ins: the test, never a reload
                # (nginx would otherwise serve the new certificate a moment later).
                $asked = @(Get-Content -LiteralPath $calls | Select-Object -Skip $before)
                $asked | Should -Contain 'nginx -t -q'
                $asked -match 'reload|-s ' | Should -BeNullOrEmpty -Because 'a configuration that fails nginx -t is never reloaded'
                Test-ServedCertificate | Should -Be 0
            } finally {
                [IO.File]::WriteAllText($site, $good)
            }
        }
    }
}
