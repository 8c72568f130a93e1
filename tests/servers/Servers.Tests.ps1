# Self-test of the test servers: each behaviour the launcher's tests rely on,
# seen from real clients (HttpClient, Invoke-RestMethod, curl).
# Run with SSL_CERT_FILE=<test CA folder>/trust.pem (see README.md).

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Servers.psm1') -Force
    $script:Trust = Initialize-TestCa
    $script:CaDir = Split-Path $script:Trust

    function Invoke-Get {
        # One GET (or HEAD) with a fresh HttpClient; headers of the response
        # and its content in one case-insensitive table.
        param([string]$Uri, [string]$Method = 'GET', [hashtable]$Headers = @{})
        $client = [Net.Http.HttpClient]::new()
        try {
            $req = [Net.Http.HttpRequestMessage]::new([Net.Http.HttpMethod]::new($Method), $Uri)
            foreach ($k in $Headers.Keys) { [void]$req.Headers.TryAddWithoutValidation($k, $Headers[$k]) }
            $resp = $client.SendAsync($req).GetAwaiter().GetResult()
            $h = [hashtable]::new([StringComparer]::OrdinalIgnoreCase)
            foreach ($pair in @($resp.Headers) + @($resp.Content.Headers)) { $h[$pair.Key] = $pair.Value -join ', ' }
            [pscustomobject]@{
                Status  = [int]$resp.StatusCode
                Headers = $h
                Bytes   = $resp.Content.ReadAsByteArrayAsync().GetAwaiter().GetResult()
                Uri     = $resp.RequestMessage.RequestUri.AbsoluteUri
            }
        } finally { $client.Dispose() }
    }

    function Invoke-Curl {
        # curl with the test CA; returns exit code, HTTP code, stderr and the
        # number of body bytes received.
        param([string[]]$Arguments)
        $out = Join-Path $TestDrive "curl-$([Guid]::NewGuid().ToString('N')).out"
        # Standard error apart: merged, its message could come after the
        # figures of -w, or before them.
        $said = "$out.err"
        $figures = (& curl -sS --cacert $script:Trust -o $out -w '%{http_code} %{time_total}' @Arguments 2>$said) -join "`n"
        $rc = $LASTEXITCODE
        $text = (@(Get-Content -LiteralPath $said) + $figures) -join "`n"
        $m = [regex]::Match($figures, '(\d{3}) ([\d.]+)\z')
        [pscustomobject]@{
            ExitCode = $rc
            Code     = if ($m.Success) { [int]$m.Groups[1].Value } else { 0 }
            Seconds  = if ($m.Success) { [double]::Parse($m.Groups[2].Value, [cultureinfo]::InvariantCulture) } else { 0 }
            Text     = $text
            Bytes    = if (Test-Path -LiteralPath $out) { [IO.File]::ReadAllBytes($out) } else { [byte[]]@() }
        }
    }

    function Get-Sha256([byte[]]$Bytes) {
        [Convert]::ToHexString([Security.Cryptography.SHA256]::HashData($Bytes)).ToLowerInvariant()
    }

    function Get-ProcessTree([int]$Root) {
        # $Root and all its descendants, from /proc.
        $parent = @{}
        foreach ($d in [IO.Directory]::GetDirectories('/proc')) {
            $name = Split-Path $d -Leaf
            if ($name -notmatch '^\d+$') { continue }
            try { $stat = [IO.File]::ReadAllText("$d/stat") } catch { continue }
            $rest = $stat.Substring($stat.LastIndexOf(')') + 2).Split(' ')
            $parent[[int]$name] = [int]$rest[1]
        }
        $tree = [Collections.Generic.List[int]]::new()
        $tree.Add($Root)
        for ($i = 0; $i -lt $tree.Count; $i++) {
            foreach ($p in $parent.Keys) { if ($parent[$p] -eq $tree[$i]) { $tree.Add($p) } }
        }
        , $tree.ToArray()
    }

    function Test-Alive([int]$Id) {
        if (-not (Test-Path -LiteralPath "/proc/$Id/stat")) { return $false }
        try { [IO.File]::ReadAllText("/proc/$Id/stat") -notmatch '^\d+ \(.*\) Z ' } catch { $false }
    }

    function Wait-Until([scriptblock]$Condition, [int]$Seconds = 10) {
        $deadline = [DateTime]::UtcNow.AddSeconds($Seconds)
        while (-not (& $Condition)) {
            if ([DateTime]::UtcNow -gt $deadline) { return $false }
            Start-Sleep -Milliseconds 50
        }
        $true
    }

    function New-RandomBytes([int]$Count) {
        $b = [byte[]]::new($Count)
        [Security.Cryptography.RandomNumberGenerator]::Fill($b)
        , $b
    }
}

AfterAll {
    Stop-AllTestServers
}

Describe 'make-ca.sh' {
    BeforeAll {
        $script:Dir = Join-Path $TestDrive 'ca'
        & bash (Join-Path $PSScriptRoot 'make-ca.sh') $script:Dir
        function Get-Hashes { Get-ChildItem -LiteralPath $script:Dir -File | Sort-Object Name | ForEach-Object { "$($_.Name)=$((Get-FileHash $_.FullName).Hash)" } }
    }

    It 'issues a server certificate for localhost and 127.0.0.1 that chains to the CA alone in trust.pem' {
        $trust = Join-Path $script:Dir 'trust.pem'
        @(Select-String -LiteralPath $trust -Pattern 'BEGIN CERTIFICATE').Count | Should -Be 1
        & openssl x509 -in $trust -noout -ext basicConstraints | Out-String | Should -Match 'CA:TRUE'
        $verify = & openssl verify -CAfile $trust -purpose sslserver -verify_hostname localhost (Join-Path $script:Dir 'server.pem') 2>&1
        $LASTEXITCODE | Should -Be 0 -Because "$verify"
        & openssl verify -CAfile $trust -purpose sslserver -verify_ip 127.0.0.1 (Join-Path $script:Dir 'server.pem') 2>&1 | Out-Null
        $LASTEXITCODE | Should -Be 0
        & openssl verify -CAfile $trust -verify_hostname example.com (Join-Path $script:Dir 'server.pem') 2>&1 | Out-Null
        $LASTEXITCODE | Should -Not -Be 0
    }

    It 'issues an expired and a self-signed certificate for localhost that curl-like checks refuse' {
        $trust = Join-Path $script:Dir 'trust.pem'
        $expired = & openssl verify -CAfile $trust -verify_hostname localhost (Join-Path $script:Dir 'expired.pem') 2>&1
        "$expired" | Should -Match 'certificate has expired'
        & openssl verify -no_check_time -CAfile $trust -verify_hostname localhost (Join-Path $script:Dir 'expired.pem') 2>&1 | Out-Null
        $LASTEXITCODE | Should -Be 0 -Because 'only its dates are wrong'
        & openssl verify -CAfile $trust (Join-Path $script:Dir 'untrusted.pem') 2>&1 | Out-Null
        $LASTEXITCODE | Should -Not -Be 0
        & openssl verify -CAfile (Join-Path $script:Dir 'untrusted.pem') -verify_hostname localhost (Join-Path $script:Dir 'untrusted.pem') 2>&1 | Out-Null
        $LASTEXITCODE | Should -Be 0 -Because 'it is a valid certificate for localhost, signed by itself'
    }

    It 'changes nothing when run again' {
        $before = Get-Hashes
        & bash (Join-Path $PSScriptRoot 'make-ca.sh') $script:Dir
        $LASTEXITCODE | Should -Be 0
        Get-Hashes | Should -Be $before
    }

    It 'reissues a missing server certificate under the same CA' {
        $ca = (Get-FileHash (Join-Path $script:Dir 'ca.pem')).Hash
        Remove-Item (Join-Path $script:Dir 'server.pem')
        & bash (Join-Path $PSScriptRoot 'make-ca.sh') $script:Dir
        (Get-FileHash (Join-Path $script:Dir 'ca.pem')).Hash | Should -Be $ca
        & openssl verify -CAfile (Join-Path $script:Dir 'trust.pem') (Join-Path $script:Dir 'server.pem') 2>&1 | Out-Null
        $LASTEXITCODE | Should -Be 0
    }

    It 'replaces a CA that expires within a week, and the server certificate with it' {
        $ca = Join-Path $script:Dir 'ca.pem'
        & openssl req -x509 -new -key (Join-Path $script:Dir 'ca.key') -days 2 -subj '/CN=old test CA' -out $ca 2>&1 | Out-Null
        Copy-Item $ca (Join-Path $script:Dir 'trust.pem')
        & bash (Join-Path $PSScriptRoot 'make-ca.sh') $script:Dir
        & openssl x509 -in $ca -noout -subject | Should -Not -Match 'old test CA'
        & openssl x509 -in $ca -noout -checkend 604800 | Out-Null
        $LASTEXITCODE | Should -Be 0
        (Get-FileHash (Join-Path $script:Dir 'trust.pem')).Hash | Should -Be (Get-FileHash $ca).Hash
        & openssl verify -CAfile (Join-Path $script:Dir 'trust.pem') (Join-Path $script:Dir 'server.pem') 2>&1 | Out-Null
        $LASTEXITCODE | Should -Be 0
    }
}

Describe 'Initialize-TestCa' {
    It 'returns the trust file this process was started with' {
        Initialize-TestCa | Should -Be $script:Trust
        $env:SSL_CERT_FILE | Should -Be $script:Trust
    }

    It 'refuses a process started with <name>' -ForEach @(
        @{ Name = 'SSL_CERT_FILE pointing at the system bundle'; Env = @('SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt') }
        @{ Name = 'no SSL_CERT_FILE'; Env = @('-u', 'SSL_CERT_FILE') }
    ) {
        # pwsh installed as a .NET tool runs as "dotnet pwsh.dll".
        $pwsh = @([Environment]::ProcessPath)
        if ([IO.Path]::GetFileNameWithoutExtension($pwsh[0]) -eq 'dotnet') { $pwsh += [Environment]::GetCommandLineArgs()[0] }
        $module = Join-Path $PSScriptRoot 'Servers.psm1'
        $cmd = "Import-Module '$module'; try { Initialize-TestCa; 'ACCEPTED' } catch { `$_.Exception.Message }"
        $text = (& env @Env "HOLLOWMERE_TEST_CA=$script:CaDir" @pwsh -NoProfile -NonInteractive -Command $cmd) -join "`n"
        $text | Should -Not -Match 'ACCEPTED'
        $text | Should -Match 'does not trust the test CA'
        $text | Should -Match ([regex]::Escape("must be '$script:Trust'"))
    }
}

Describe 'nginx with deploy/nginx.conf' {
    BeforeAll {
        $script:Root = Join-Path $TestDrive 'published'
        $files = Join-Path $script:Root 'launcher/files'
        [void][IO.Directory]::CreateDirectory($files)
        $script:Version = "Ausgabe Ünï 1.2"
        [IO.File]::WriteAllText((Join-Path $script:Root 'launcher/manifest.json'),
            "{`"schema`":1,`"version`":`"$script:Version`",`"files`":[]}", [Text.UTF8Encoding]::new($false))
        $script:Blob = New-RandomBytes 300000
        $script:Sha = Get-Sha256 $script:Blob
        [IO.File]::WriteAllBytes((Join-Path $files "$script:Sha.bin"), $script:Blob)
        # Files that sit in the tree but are not published names.
        [IO.File]::WriteAllBytes((Join-Path $files "$($script:Sha.ToUpperInvariant()).bin"), $script:Blob)
        [IO.File]::WriteAllText((Join-Path $files 'notes.txt'), 'x')
        [IO.File]::WriteAllText((Join-Path $files ".$script:Sha.bin.tmp"), 'x')
        [IO.File]::WriteAllText((Join-Path $script:Root 'launcher/manifest.json.tmp'), '{}')
        # A signature is raw bytes; these would read as text in another charset.
        $script:Signature = New-RandomBytes 384
        [IO.File]::WriteAllBytes((Join-Path $script:Root 'launcher/manifest.json.sig'), $script:Signature)
        [IO.File]::WriteAllText((Join-Path $script:Root 'launcher/staged.json'), '{}')
        [IO.File]::WriteAllText((Join-Path $script:Root 'launcher/staged-rollback.json'), '{}')
        $script:Nginx = Start-NginxPatchServer -Root $script:Root
    }
    AfterAll { $script:Nginx.Stop() }

    It 'serves the manifest as UTF-8 JSON that caches must revalidate' {
        $r = Invoke-Get $script:Nginx.Url('/launcher/manifest.json')
        $r.Status | Should -Be 200
        $r.Headers['Content-Type'] | Should -BeExactly 'application/json; charset=utf-8'
        $r.Headers['Cache-Control'] | Should -BeExactly 'no-cache'
        $m = Invoke-RestMethod -Uri $script:Nginx.Url('/launcher/manifest.json') -Headers @{ 'Cache-Control' = 'no-cache' }
        $m.version | Should -BeExactly $script:Version
    }

    It 'serves the manifest signature byte for byte as an octet stream that caches must revalidate, like the manifest' {
        $r = Invoke-Get $script:Nginx.Url('/launcher/manifest.json.sig')
        $r.Status | Should -Be 200
        $r.Headers['Content-Type'] | Should -BeExactly 'application/octet-stream'
        $r.Headers['Cache-Control'] | Should -BeExactly 'no-cache'
        [Convert]::ToHexString($r.Bytes) | Should -BeExactly ([Convert]::ToHexString($script:Signature))
    }

    It 'serves a blob byte for byte as an immutable octet stream' {
        $r = Invoke-Get $script:Nginx.Url("/launcher/files/$script:Sha.bin")
        $r.Status | Should -Be 200
        $r.Headers['Content-Type'] | Should -BeExactly 'application/octet-stream'
        $r.Headers['Cache-Control'] | Should -BeExactly 'public, max-age=31536000, immutable'
        $r.Headers['Content-Length'] | Should -Be '300000'
        Get-Sha256 $r.Bytes | Should -Be $script:Sha
    }

    It 'answers 404 for <name>' -ForEach @(
        @{ Name = 'the files folder (no listing)'; Path = '/launcher/files/' }
        @{ Name = 'a blob name in capitals'; Path = '/launcher/files/UPPER.bin' }
        @{ Name = 'a file that is not a blob'; Path = '/launcher/files/notes.txt' }
        @{ Name = "a publisher's temporary file"; Path = '/launcher/files/TMP' }
        @{ Name = 'a temporary manifest'; Path = '/launcher/manifest.json.tmp' }
        @{ Name = 'a manifest staged for offline signing'; Path = '/launcher/staged.json' }
        @{ Name = 'a rollback staged for offline signing'; Path = '/launcher/staged-rollback.json' }
        @{ Name = 'the launcher folder'; Path = '/launcher/' }
        @{ Name = 'the site root'; Path = '/' }
    ) {
        $p = $Path.Replace('UPPER', $script:Sha.ToUpperInvariant()).Replace('TMP', ".$script:Sha.bin.tmp")
        (Invoke-Get $script:Nginx.Url($p)).Status | Should -Be 404
    }

    It 'accepts TLS <version>' -ForEach @(@{ Version = '1.2' }, @{ Version = '1.3' }) {
        $c = Invoke-Curl @("--tlsv$Version", '--tls-max', $Version, $script:Nginx.Url('/launcher/manifest.json'))
        $c.ExitCode | Should -Be 0 -Because $c.Text
        $c.Code | Should -Be 200
    }

    It 'refuses TLS 1.1, with a probe that a TLS 1.1 server accepts' {
        # OpenSSL 3 offers TLS 1.1 only at security level 0: without it the
        # refusal would be curl's own.
        $probe = @('--ciphers', 'DEFAULT@SECLEVEL=0', '--tlsv1.1', '--tls-max', '1.1')
        $old = Start-ProgrammableServer -Routes @{ '/' = @{ Body = 'ok' } } -MinTls 1.1 -MaxTls 1.2
        try {
            $c = Invoke-Curl ($probe + $old.Url('/'))
            $c.ExitCode | Should -Be 0 -Because $c.Text
            @($old.Requests())[0].Tls | Should -Be 'TLSv1.1'
        } finally { $old.Stop() }

        $c = Invoke-Curl ($probe + $script:Nginx.Url('/launcher/manifest.json'))
        $c.ExitCode | Should -Be 35
        $c.Text | Should -Match 'alert protocol version'
    }

    It 'Invoke-RestMethod and HttpClient trust it through SSL_CERT_FILE, over <name>' -ForEach @(
        @{ Name = 'localhost'; HostName = 'localhost' }
        @{ Name = '127.0.0.1'; HostName = '127.0.0.1' }
    ) {
        $base = "https://$($HostName):$($script:Nginx.Port)"
        (Invoke-RestMethod -Uri "$base/launcher/manifest.json").schema | Should -Be 1
        (Invoke-Get "$base/launcher/files/$script:Sha.bin").Status | Should -Be 200
    }

    It 'stops master and workers and removes its work folder' {
        $n = Start-NginxPatchServer -Root $script:Root
        $tree = Get-ProcessTree $n.Process.Id
        $tree | Should -Contain $n.NginxPid
        $tree.Count | Should -BeGreaterOrEqual 3   # runner, master, at least one worker
        $work = $n.Work
        $n.Stop()
        $tree | Where-Object { Test-Alive $_ } | Should -BeNullOrEmpty
        Test-Path -LiteralPath $work | Should -BeFalse
        (Invoke-Curl @($n.Url('/launcher/manifest.json'))).ExitCode | Should -Be 7   # connection refused
    }
}

Describe 'programmable server' {
    BeforeAll {
        $script:File = Join-Path $TestDrive 'blob.bin'
        $script:FileBytes = New-RandomBytes 200000
        [IO.File]::WriteAllBytes($script:File, $script:FileBytes)
        $script:Json = '{"schema":1,"version":"Ü 7","files":[]}'
        $script:Html = '<!DOCTYPE html><html><body><h1>Maintenance</h1></body></html>'
        $script:Srv = Start-ProgrammableServer -Routes @{
            '/404'          = @{ Status = 404 }
            '/500'          = @{ Status = 500; Body = 'boom' }
            '/moved'        = @{ Redirect = '/file' }
            '/file'         = @{ BodyFile = $script:File }
            '/flipped'      = @{ BodyFile = $script:File; FlipByte = 123456 }
            '/flipped-last' = @{ BodyFile = $script:File; FlipByte = -1 }
            '/zeros'        = @{ Zeros = 1048576 }
            '/bytes'        = @{ Body = [byte[]](0, 255, 10, 13, 128) }
            '/json-charset' = @{ ContentType = 'application/json; charset=utf-8'; Body = $script:Json }
            '/json-plain'   = @{ ContentType = 'application/json'; Body = $script:Json }
            '/no-type'      = @{ ContentType = $null; Body = $script:Json }
            '/not-json'     = @{ ContentType = 'application/json; charset=utf-8'; Body = 'this is { not json' }
            '/html'         = @{ ContentType = 'text/html; charset=utf-8'; Body = $script:Html }
            '/no-length'    = @{ BodyFile = $script:File; ContentLength = $false }
            '/cut'          = @{ BodyFile = $script:File; CloseAfter = 70000 }
            '/cut-no-length' = @{ BodyFile = $script:File; CloseAfter = 70000; ContentLength = $false }
            '/endless'      = @{ Endless = $true }
            '/stall'        = @{ Zeros = 100000; StallAfter = 40000; StallSeconds = 1.5 }
            '/stall-forever' = @{ Zeros = 100000; StallAfter = 40000 }
            '/trickle'      = @{ Body = 'abcdefghijkl'; Trickle = @{ Bytes = 4; IntervalMs = 400 } }
            '/slow-headers' = @{ HeaderDelayMs = 3000; Body = 'late' }
        }
    }
    AfterAll { $script:Srv.Stop() }

    It 'answers status <status> on <path>' -ForEach @(
        @{ Path = '/404'; Status = 404 }
        @{ Path = '/500'; Status = 500 }
        @{ Path = '/no-route-here'; Status = 404 }
    ) {
        (Invoke-Get $script:Srv.Url($Path)).Status | Should -Be $Status
        $c = Invoke-Curl @('-f', $script:Srv.Url($Path))
        $c.ExitCode | Should -Be 22
    }

    It 'redirects with 302, and HttpClient follows it' {
        $c = Invoke-Curl @('-D', '-', $script:Srv.Url('/moved'))
        $c.Code | Should -Be 302
        $r = Invoke-Get $script:Srv.Url('/moved')
        $r.Uri | Should -Be $script:Srv.Url('/file')
        Get-Sha256 $r.Bytes | Should -Be (Get-Sha256 $script:FileBytes)
    }

    It 'sends Content-Type "<type>" on <path>' -ForEach @(
        @{ Path = '/json-charset'; Type = 'application/json; charset=utf-8' }
        @{ Path = '/json-plain'; Type = 'application/json' }
        @{ Path = '/html'; Type = 'text/html; charset=utf-8' }
        @{ Path = '/file'; Type = 'application/octet-stream' }
    ) {
        (Invoke-Get $script:Srv.Url($Path)).Headers['Content-Type'] | Should -BeExactly $Type
    }

    It 'sends no Content-Type when the route sets it to null' {
        (Invoke-Get $script:Srv.Url('/no-type')).Headers.ContainsKey('Content-Type') | Should -BeFalse
    }

    It 'delivers the body of <path> as configured' -ForEach @(
        @{ Path = '/json-charset'; Expect = 'json' }
        @{ Path = '/not-json'; Expect = 'not-json' }
        @{ Path = '/html'; Expect = 'html' }
        @{ Path = '/bytes'; Expect = 'bytes' }
        @{ Path = '/zeros'; Expect = 'zeros' }
        @{ Path = '/file'; Expect = 'file' }
        @{ Path = '/no-length'; Expect = 'file' }
    ) {
        $expected = switch ($Expect) {
            'json' { [Text.Encoding]::UTF8.GetBytes($script:Json) }
            'not-json' { [Text.Encoding]::UTF8.GetBytes('this is { not json') }
            'html' { [Text.Encoding]::UTF8.GetBytes($script:Html) }
            'bytes' { [byte[]](0, 255, 10, 13, 128) }
            'zeros' { [byte[]]::new(1048576) }
            'file' { $script:FileBytes }
        }
        $r = Invoke-Get $script:Srv.Url($Path)
        $r.Bytes.Length | Should -Be $expected.Length
        Get-Sha256 $r.Bytes | Should -Be (Get-Sha256 $expected)
    }

    It 'announces the length, or leaves it out and ends the body with the connection' {
        (Invoke-Get $script:Srv.Url('/file')).Headers['Content-Length'] | Should -Be '200000'
        $r = Invoke-Get $script:Srv.Url('/no-length')
        $r.Headers.ContainsKey('Content-Length') | Should -BeFalse
        $r.Headers['Connection'] | Should -Be 'close'
    }

    It 'changes exactly one byte at offset <offset>' -ForEach @(
        @{ Path = '/flipped'; Offset = 123456 }
        @{ Path = '/flipped-last'; Offset = 199999 }
    ) {
        $got = (Invoke-Get $script:Srv.Url($Path)).Bytes
        $got.Length | Should -Be $script:FileBytes.Length
        $got[$Offset] | Should -Not -Be $script:FileBytes[$Offset]
        $got[$Offset] = $script:FileBytes[$Offset]
        Get-Sha256 $got | Should -Be (Get-Sha256 $script:FileBytes)   # nothing else differs
    }

    It 'drops the connection after 70000 bytes: a broken transfer when the length was announced' {
        $c = Invoke-Curl @($script:Srv.Url('/cut'))
        $c.ExitCode | Should -Be 18   # partial file
        $c.Bytes.Length | Should -Be 70000
        { Invoke-Get $script:Srv.Url('/cut') } | Should -Throw
        $last = @($script:Srv.Requests() | Where-Object Path -EQ '/cut')[-1]
        $last.Result | Should -Be 'closed-early'
        $last.Sent | Should -Be 70000
    }

    It 'drops the connection after 70000 bytes: a short body to a client that read to the end' {
        $c = Invoke-Curl @($script:Srv.Url('/cut-no-length'))
        $c.Bytes.Length | Should -Be 70000
        $c.Bytes[69999] | Should -Be $script:FileBytes[69999]
    }

    It 'streams zeros until the client goes away' {
        $client = [Net.Http.HttpClient]::new()
        try {
            $resp = $client.GetAsync($script:Srv.Url('/endless'), [Net.Http.HttpCompletionOption]::ResponseHeadersRead).GetAwaiter().GetResult()
            $resp.Content.Headers.ContentLength | Should -BeNullOrEmpty
            $stream = $resp.Content.ReadAsStream()
            $buf = [byte[]]::new(131072); $total = 0L
            while ($total -lt 8MB) {
                $n = $stream.Read($buf, 0, $buf.Length)
                $n | Should -BeGreaterThan 0
                $total += $n
            }
            [Convert]::ToHexString($buf, 0, $n).Trim('0') | Should -BeNullOrEmpty
            $stream.Dispose(); $resp.Dispose()
        } finally { $client.Dispose() }
        Wait-Until { @($script:Srv.Requests() | Where-Object { $_.Path -eq '/endless' -and $_.Result })[0] } | Should -BeTrue
        $r = @($script:Srv.Requests() | Where-Object Path -EQ '/endless')[0]
        $r.Result | Should -Be 'client-gone'
        $r.Sent | Should -BeGreaterOrEqual 8MB
    }

    It 'stalls after 40000 bytes for 1.5 s and then completes the body' {
        $c = Invoke-Curl @($script:Srv.Url('/stall'))
        $c.ExitCode | Should -Be 0
        $c.Bytes.Length | Should -Be 100000
        $c.Seconds | Should -BeGreaterOrEqual 1.5
    }

    It 'stalls for ever after 40000 bytes with the connection open, until the client leaves' {
        $client = [Net.Http.HttpClient]::new()
        try {
            $resp = $client.GetAsync($script:Srv.Url('/stall-forever'), [Net.Http.HttpCompletionOption]::ResponseHeadersRead).GetAwaiter().GetResult()
            $stream = $resp.Content.ReadAsStream()
            $buf = [byte[]]::new(65536); $total = 0
            while ($total -lt 40000) { $total += $stream.Read($buf, 0, $buf.Length) }
            $total | Should -Be 40000
            $pending = $stream.ReadAsync($buf, 0, $buf.Length)
            $pending.Wait(1500) | Should -BeFalse   # neither data nor end of stream
            @($script:Srv.Requests() | Where-Object Path -EQ '/stall-forever')[0].Result | Should -BeNullOrEmpty
            $resp.Dispose()
        } finally { $client.Dispose() }
        Wait-Until { @($script:Srv.Requests() | Where-Object { $_.Path -eq '/stall-forever' -and $_.Result })[0] } | Should -BeTrue
        @($script:Srv.Requests() | Where-Object Path -EQ '/stall-forever')[0].Result | Should -Be 'client-gone'
    }

    It 'trickles 4 bytes every 400 ms' {
        $client = [Net.Http.HttpClient]::new()
        try {
            $resp = $client.GetAsync($script:Srv.Url('/trickle'), [Net.Http.HttpCompletionOption]::ResponseHeadersRead).GetAwaiter().GetResult()
            $stream = $resp.Content.ReadAsStream()
            $buf = [byte[]]::new(64); $reads = [Collections.Generic.List[int]]::new()
            $sw = [Diagnostics.Stopwatch]::StartNew()
            while (($n = $stream.Read($buf, 0, $buf.Length)) -gt 0) { $reads.Add($n) }
            $sw.Elapsed.TotalMilliseconds | Should -BeGreaterOrEqual 750   # two pauses of 400 ms
            ($reads | Measure-Object -Sum).Sum | Should -Be 12
            $reads | Where-Object { $_ -gt 4 } | Should -BeNullOrEmpty
            $resp.Dispose()
        } finally { $client.Dispose() }
    }

    It 'holds back the headers for 3 s (a client time-out fires first)' {
        $client = [Net.Http.HttpClient]::new()
        $client.Timeout = [TimeSpan]::FromMilliseconds(800)
        $chain = @()
        try { $null = $client.GetAsync($script:Srv.Url('/slow-headers')).GetAwaiter().GetResult() }
        catch { for ($e = $_.Exception; $e; $e = $e.InnerException) { $chain += $e.GetType().FullName } }
        finally { $client.Dispose() }
        $chain | Should -Contain 'System.TimeoutException'
        (Invoke-Get $script:Srv.Url('/slow-headers')).Status | Should -Be 200
    }

    It 'logs what each client sent' {
        $before = @($script:Srv.Requests()).Count
        $null = Invoke-RestMethod -Uri $script:Srv.Url('/json-charset') -Headers @{ 'Cache-Control' = 'no-cache' }
        $null = Invoke-Get $script:Srv.Url('/file')
        $null = Invoke-Get $script:Srv.Url('/file') -Method HEAD
        $null = Invoke-Get $script:Srv.Url('/unknown?x=1')
        $log = @($script:Srv.Requests())[$before..($before + 3)]
        $log[0].Method | Should -Be 'GET'
        $log[0].Headers['Cache-Control'] | Should -Be 'no-cache'
        $log[1].Headers.ContainsKey('Cache-Control') | Should -BeFalse
        $log[1].Headers.ContainsKey('Pragma') | Should -BeFalse
        $log[1].Sent | Should -Be 200000
        $log[2].Method | Should -Be 'HEAD'
        $log[2].Sent | Should -Be 0
        $log[3].Path | Should -Be '/unknown?x=1'
        $log[3].Route | Should -BeNullOrEmpty
        $log[3].Status | Should -Be 404
        $log | ForEach-Object { $_.Headers['Host'] | Should -Be "localhost:$($script:Srv.Port)" }
    }

    It 'takes new routes while it runs, given as an array' {
        $s = Start-ProgrammableServer -Routes @(@{ Path = '/a'; Body = 'one' })
        try {
            [Text.Encoding]::UTF8.GetString((Invoke-Get $s.Url('/a')).Bytes) | Should -Be 'one'
            $s.SetRoutes(@(@{ Path = '/a'; Status = 500 }, [pscustomobject]@{ Path = '/b'; Body = 'two' }))
            (Invoke-Get $s.Url('/a')).Status | Should -Be 500
            [Text.Encoding]::UTF8.GetString((Invoke-Get $s.Url('/b')).Bytes) | Should -Be 'two'
        } finally { $s.Stop() }
    }

    It 'speaks TLS <tls> to HttpClient and Invoke-RestMethod when capped at <max>' -ForEach @(
        @{ Max = '1.2'; Tls = 'TLSv1.2' }
        @{ Max = '1.3'; Tls = 'TLSv1.3' }
    ) {
        $s = Start-ProgrammableServer -Routes @{ '/m' = @{ ContentType = 'application/json; charset=utf-8'; Body = $script:Json } } -MaxTls $Max
        try {
            (Invoke-RestMethod -Uri $s.Url('/m')).version | Should -Be 'Ü 7'
            (Invoke-Get $s.Url('/m')).Status | Should -Be 200
            $s.Requests() | ForEach-Object { $_.Tls | Should -Be $Tls }
        } finally { $s.Stop() }
    }

    It 'serves the <certificate> certificate, which curl refuses with "<reason>"' -ForEach @(
        @{ Certificate = 'expired'; Reason = 'certificate has expired' }
        @{ Certificate = 'untrusted'; Reason = 'self.signed certificate' }
    ) {
        $s = Start-ProgrammableServer -Routes @{ '/a' = @{ Body = 'x' } } -Certificate $Certificate
        try {
            $r = Invoke-Curl @($s.Url('/a'))
            $r.ExitCode | Should -Be 60
            $r.Text | Should -Match $Reason
            # The same server with the check left out answers, so only the certificate differs.
            (Invoke-Curl @('--insecure', $s.Url('/a'))).Code | Should -Be 200
        } finally { $s.Stop() }
    }

    It 'with -NoHandshake accepts connections and never answers, until the client leaves' {
        $s = Start-ProgrammableServer -Routes @{ '/a' = @{ Body = 'x' } } -NoHandshake
        try {
            $r = Invoke-Curl @('--max-time', '1.5', $s.Url('/a'))
            $r.ExitCode | Should -Be 28   # time-out, after connecting
            $r.Seconds | Should -BeGreaterOrEqual 1.4
            $s.Connections() | Should -Be 1
            @($s.Requests()).Count | Should -Be 0
        } finally { $s.Stop() }
    }

    It 'stops its process and frees the port' {
        $s = Start-ProgrammableServer -Routes @{ '/a' = @{ Body = 'x' } }
        $id = $s.Process.Id
        $work = $s.Work
        Stop-ProgrammableServer $s
        Test-Alive $id | Should -BeFalse
        Test-Path -LiteralPath $work | Should -BeFalse
        (Invoke-Curl @($s.Url('/a'))).ExitCode | Should -Be 7
    }
}

Describe 'servers.sh from bash' {
    BeforeAll {
        $script:Lib = Join-Path $PSScriptRoot 'servers.sh'
        $script:Root = Join-Path $TestDrive 'bash-root'
        [void][IO.Directory]::CreateDirectory((Join-Path $script:Root 'launcher'))
        [IO.File]::WriteAllText((Join-Path $script:Root 'launcher/manifest.json'), '{"schema":1}')
        $script:Routes = Join-Path $TestDrive 'routes.json'
        [IO.File]::WriteAllText($script:Routes, '{"/x": {"body": "from bash"}}')
    }

    It 'starts both servers, serves through them, and leaves nothing after hm_stop_all' {
        $script = @'
set -eu
. "$1"
trap hm_stop_all EXIT
hm_start_nginx "$2"
hm_start_patchserver "$3"
curl -sS --cacert "$HM_TRUST" "$HM_NGINX_URL/launcher/manifest.json"; echo
curl -sS --cacert "$HM_TRUST" "$HM_PATCH_URL/x"; echo
echo "PIDS $HM_NGINX_PID $HM_NGINX_MASTER $HM_PATCH_PID"
'@
        $out = & bash -c $script bash $script:Lib $script:Root $script:Routes
        $LASTEXITCODE | Should -Be 0
        $out | Should -Contain '{"schema":1}'
        $out | Should -Contain 'from bash'
        $ids = ($out | Where-Object { $_ -like 'PIDS *' }).Split(' ')[1..3]
        $ids | Where-Object { Test-Alive $_ } | Should -BeNullOrEmpty
    }

    It 'a <kind> server stops by itself once the shell that started it has gone' -ForEach @(
        @{ Kind = 'nginx'; Start = 'hm_start_nginx "$2"; echo "PIDS $HM_NGINX_PID $HM_NGINX_MASTER"; echo "WORK $HM_NGINX_WORK"' }
        @{ Kind = 'programmable'; Start = 'hm_start_patchserver "$3"; echo "PIDS $HM_PATCH_PID"; echo "WORK $HM_PATCH_WORK"' }
    ) {
        # The shell exits without stopping anything.
        $out = & bash -c "set -eu; . `"`$1`"; $Start" bash $script:Lib $script:Root $script:Routes
        $LASTEXITCODE | Should -Be 0
        $ids = ($out | Where-Object { $_ -like 'PIDS *' }).Split(' ')[1..9]
        $ids.Count | Should -BeGreaterThan 0
        try {
            Wait-Until { -not ($ids | Where-Object { Test-Alive $_ }) } 10 | Should -BeTrue
        } finally {
            foreach ($id in $ids) { if (Test-Alive $id) { & kill -KILL $id } }
            Remove-Item -LiteralPath ($out | Where-Object { $_ -like 'WORK *' }).Substring(5) -Recurse -Force -ErrorAction SilentlyContinue
        }
    }
}
