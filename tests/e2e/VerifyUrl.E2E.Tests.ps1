# hollowmere-publish verify --url: the live server checked as players' launchers
# meet it. Against nginx with deploy/nginx.conf serving a published store, and
# against the misbehaving server answering as a broken deployment would.
# Needs SSL_CERT_FILE=<test CA>/trust.pem when pwsh starts (tests/servers/README.md)
# and a built tool (scripts/build).

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'publish', 'PublishTool.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'launcher', 'bench', 'LauncherBench.psm1')) -Force

    $work = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-verify-url-' + [Guid]::NewGuid().ToString('N'))
    $release = [IO.Path]::Combine($work, 'release')
    $store = [IO.Path]::Combine($work, 'store')
    $trust = Initialize-TestCa

    # The code --json gives the problem that the text tells as $Line
    # ("SUBJECT: CAUSE DETAIL"); none when no problem reads so.
    function Get-ProblemCode([string[]]$Arguments, [string]$Line) {
        $r = Invoke-Publisher @Arguments --json --max-problems 0
        foreach ($group in ($r.StdOut | ConvertFrom-Json).problems.groups) {
            foreach ($example in $group.examples) {
                $text = $group.cause
                if ($example.subject) { $text = "$($example.subject): $text" }
                if ($example.detail) { $text = "$text $($example.detail)" }
                if ($text -eq $Line) { return $group.code }
            }
        }
    }

    $random = [Random]::new(5)
    $files = [ordered]@{ 'bin64/vesk.bin' = [byte[]]::new(50000); 'data/big.pak' = [byte[]]::new(1500000) }
    for ($i = 1; $i -le 24; $i++) { $files["data/maps/m$i.map"] = [byte[]]::new(1000 + $i) }
    foreach ($bytes in $files.Values) { $random.NextBytes($bytes) }
    Write-GameFiles -Root $release -Files $files
    $published = Invoke-Publisher build --version '4.8.1' $release $store
    if ($published.ExitCode -ne 0) { throw "publish failed: $($published.StdErr)" }
    # The first publication's manifest, as a cache would keep it.
    $staleManifest = [IO.Path]::Combine($work, 'stale-manifest.json')
    Copy-Item -LiteralPath ([IO.Path]::Combine($store, 'launcher', 'manifest.json')) -Destination $staleManifest
    $files['data/maps/m1.map'] = [byte[]]::new(777)
    Write-GameFiles -Root $release -Files $files
    $published = Invoke-Publisher build --version '4.8.2' $release $store
    if ($published.ExitCode -ne 0) { throw "publish failed: $($published.StdErr)" }

    $manifestFile = [IO.Path]::Combine($store, 'launcher', 'manifest.json')
    $manifest = Get-Content -Raw -LiteralPath $manifestFile | ConvertFrom-Json
    $big = $manifest.files | Where-Object path -eq 'data/big.pak'
    $client = $manifest.files | Where-Object path -eq 'bin64/vesk.bin'

    # Routes that answer as deploy/nginx.conf does; a case changes one of them.
    function Get-GoodRoutes {
        $routes = @{
            '/launcher/manifest.json' = @{
                BodyFile = $manifestFile; ContentType = 'application/json; charset=utf-8'; Headers = @{ 'Cache-Control' = 'no-cache' }
            }
        }
        foreach ($entry in $manifest.files) {
            $routes["/launcher/files/$($entry.blob)"] = @{
                BodyFile = [IO.Path]::Combine($store, 'launcher', 'files', $entry.blob)
                Headers  = @{ 'Cache-Control' = 'public, max-age=31536000, immutable' }
            }
        }
        $routes
    }

    # Serves the good routes with one changed: Blob says which (manifest, big,
    # client); a $null value drops that member, 'stale' is the older
    # manifest. Returns the changed route's path.
    function Set-ChangedRoute([string]$Blob, [hashtable]$Change) {
        $routes = Get-GoodRoutes
        $path = switch ($Blob) {
            'manifest' { '/launcher/manifest.json' }
            'big' { "/launcher/files/$($big.blob)" }
            'client' { "/launcher/files/$($client.blob)" }
        }
        foreach ($key in $Change.Keys) {
            $value = $Change[$key]
            if ($value -eq 'stale') { $value = $staleManifest }
            if ($null -eq $value) { $routes[$path].Remove($key) } else { $routes[$path][$key] = $value }
        }
        $server.SetRoutes($routes)
        $path
    }

    $nginx = Start-NginxPatchServer -Root $store
    $server = Start-ProgrammableServer -Routes (Get-GoodRoutes)
}

AfterAll {
    Stop-AllTestServers
    if ($work) { Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue }
}

Describe 'verify --url against nginx serving the store with deploy/nginx.conf' {

    It 'accepts every blob over a few reused connections and says so in one line' {
        $r = Invoke-Publisher verify --url $nginx.BaseUri --cacert $trust --jobs 3 $store
        $r.ExitCode | Should -Be 0 -Because $r.StdErr
        $r.StdErr | Should -BeNullOrEmpty
        $summary = "^verified version 4\.8\.2 at $([regex]::Escape($nginx.BaseUri)): 26 entries, 26 blobs, 1\.6 MB over (\d+) connections?`n$"
        $r.StdOut -match $summary | Should -BeTrue -Because $r.StdOut
        [int]$Matches[1] | Should -BeLessOrEqual 3 -Because '26 requests with 3 at a time must reuse connections'
    }

    It 'refuses a server whose certificate the system store does not trust (no --cacert), in words' {
        $r = Invoke-Publisher verify --url $nginx.BaseUri
        $r.ExitCode | Should -Be 5 -Because 'the server was never reached: no HTTP answer to judge'
        $r.StdErr | Should -Match ([regex]::Escape("$($nginx.BaseUri)/launcher/manifest.json: the server's certificate is refused: unable to get local issuer certificate"))
        $r.StdErr | Should -Not -Match 'error:[0-9A-F]{8}'
        $r.StdErr | Should -Match ("verify failed: could not reach " + [regex]::Escape($nginx.BaseUri) + ' \(nothing was checked\)')
    }

    It 'says that the certificate does not name the host when it was made for another name' {
        # The usual mistake with a new mirror: its name, another host's certificate.
        $port = $nginx.Port
        $r = Invoke-Publisher verify --url "https://mirror.test:$port" --cacert $trust --resolve "mirror.test:${port}:127.0.0.1"
        $r.ExitCode | Should -Be 5
        $line = "https://mirror.test:$port/launcher/manifest.json: " +
            "the server's certificate is refused: it does not name mirror.test (a certificate made for another name; each host needs one that names it)"
        @($r.StdErr -split "`n") | Should -Contain "hollowmere-publish: verify: $line" -Because $r.StdErr
        Get-ProblemCode @('verify', '--url', "https://mirror.test:$port", '--cacert', $trust, '--resolve', "mirror.test:${port}:127.0.0.1") $line |
            Should -Be 'certificate-wrong-name'
    }

    It 'writes one JSON document with --json, and exit 5 in it when nothing answers' {
        $r = Invoke-Publisher verify --url $nginx.BaseUri --cacert $trust --json $store
        $r.ExitCode | Should -Be 0 -Because $r.StdErr
        $r.StdErr | Should -BeNullOrEmpty
        $doc = $r.StdOut | ConvertFrom-Json
        $doc.command | Should -Be 'verify'
        $doc.url | Should -Be $nginx.BaseUri
        $doc.exit_code | Should -Be 0
        $doc.version | Should -Be '4.8.2'
        $doc.entries | Should -Be 26
        $doc.blobs | Should -Be 26
        $doc.blobs_left_out | Should -Be 0
        $doc.bytes | Should -BeGreaterThan 1500000
        $doc.connections | Should -BeGreaterThan 0
        $doc.certificate_expires | Should -Match '^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$'
        @($doc.warnings).Count | Should -Be 0
        $doc.problems.total | Should -Be 0

        $r = Invoke-Publisher verify --url $nginx.BaseUri --json
        $r.ExitCode | Should -Be 5
        $doc = $r.StdOut | ConvertFrom-Json
        $doc.exit_code | Should -Be 5
        $doc.problems.groups[0].cause | Should -Match "^the server's certificate is refused"
        $doc.problems.groups[0].examples[0].subject | Should -Be "$($nginx.BaseUri)/launcher/manifest.json"
    }

    It 'checks one address behind the name with --resolve' {
        $port = $nginx.Port
        $r = Invoke-Publisher verify --url $nginx.BaseUri --cacert $trust --resolve "localhost:${port}:127.0.0.1" $store
        $r.ExitCode | Should -Be 0 -Because $r.StdErr
        # Another loopback address where nothing listens: the name now leads there.
        $r = Invoke-Publisher verify --url $nginx.BaseUri --cacert $trust --resolve "localhost:${port}:127.0.0.2" $store
        $r.ExitCode | Should -Be 5
        $r.StdErr | Should -Match 'could not reach the server: the connection was refused'
    }

    It 'fetches only what the current manifest added with --only-added' {
        $r = Invoke-Publisher verify --url $nginx.BaseUri --cacert $trust --only-added $store
        $r.ExitCode | Should -Be 0 -Because $r.StdErr
        $r.StdOut | Should -Match ': 26 entries, 1 blob, 777 bytes over 1 connection \(only what the current manifest added; 25 blobs left out\)'
        $r = Invoke-Publisher verify --url $nginx.BaseUri --cacert $trust --only-added
        $r.ExitCode | Should -Be 2
    }

    It 'keeps kept manifests private: nginx answers 404 below /launcher/manifests/' {
        $kept = @([IO.Directory]::GetFiles([IO.Path]::Combine($store, 'launcher', 'manifests')))
        $kept.Count | Should -Be 2
        $name = [IO.Path]::GetFileName($kept[0])
        $response = Invoke-WebRequest -Uri "$($nginx.BaseUri)/launcher/manifests/$name" -SkipHttpErrorCheck
        $response.StatusCode | Should -Be 404
    }
}

Describe 'verify --url against a server that misbehaves' {

    It 'accepts the well-behaved answers (the baseline for the cases below)' {
        $server.SetRoutes((Get-GoodRoutes))
        $r = Invoke-Publisher verify --url $server.BaseUri --cacert $trust $store
        $r.ExitCode | Should -Be 0 -Because $r.StdErr
    }

    It 'lists "<Expect>" for <Case>' -ForEach @(
        @{ Case = 'a blob answered with 403'; Blob = 'big'; Change = @{ Status = 403; Body = 'Forbidden' }; Expect = "{blob}: status 403 (players' downloads fail) (named by data/big.pak)"; Code = 'http-status' }
        @{ Case = 'a blob answered with 404'; Blob = 'client'; Change = @{ Status = 404; Body = 'Not Found' }; Expect = "{blob}: status 404 (players' downloads fail) (named by bin64/vesk.bin)"; Code = 'http-status' }
        @{ Case = 'a blob with one wrong byte'; Blob = 'big'; Change = @{ FlipByte = 700000 }; Expect = '{blob}: wrong SHA-256 (named by data/big.pak)'; Code = 'blob-wrong-sha256' }
        @{ Case = 'a blob that is too short'; Blob = 'client'; Change = @{ BodyFile = $null; Body = 'short' }; Expect = '{blob}: 5 bytes, the manifest says 50000 (named by bin64/vesk.bin)'; Code = 'blob-wrong-length' }
        @{ Case = 'a blob without its caching header'; Blob = 'client'; Change = @{ Headers = @{} }; Expect = "{blob}: Cache-Control is '', without 'immutable' (caches fetch it again and again)"; Code = 'wrong-cache-control' }
        @{ Case = 'a blob with another content type'; Blob = 'client'; Change = @{ ContentType = 'text/html' }; Expect = "{blob}: Content-Type is 'text/html', not 'application/octet-stream'"; Code = 'wrong-content-type' }
        @{ Case = 'a manifest without a charset'; Blob = 'manifest'; Change = @{ ContentType = 'application/json' }; Expect = "{manifest}: Content-Type is 'application/json', not 'application/json; charset=utf-8'"; Code = 'wrong-content-type' }
        @{ Case = 'a manifest a cache may keep'; Blob = 'manifest'; Change = @{ Headers = @{ 'Cache-Control' = 'max-age=600' } }; Expect = "{manifest}: Cache-Control is 'max-age=600', without 'no-cache' (caches may serve an old version)"; Code = 'wrong-cache-control' }
        @{ Case = 'a manifest answered with 403'; Blob = 'manifest'; Change = @{ Status = 403; Body = 'Forbidden' }; Expect = "{manifest}: status 403 (players' downloads fail)"; Code = 'http-status' }
        @{ Case = 'a stale manifest from a cache'; Blob = 'manifest'; Change = @{ BodyFile = 'stale' }; Expect = "{manifest}: not the manifest in {store} (served version '4.8.1', published '4.8.2'): a cache or another server answers with another copy"; Code = 'manifest-differs' }
    ) {
        $path = Set-ChangedRoute $Blob $Change
        $r = Invoke-Publisher verify --url $server.BaseUri --cacert $trust $store
        $expected = $Expect.Replace('{blob}', $server.Url($path)).Replace('{manifest}', $server.Url('/launcher/manifest.json')).Replace('{store}', $store)
        $r.ExitCode | Should -Be 4
        $r.StdOut | Should -BeNullOrEmpty
        @($r.StdErr -split "`n") | Should -Contain "hollowmere-publish: verify: $expected" -Because $r.StdErr
        Get-ProblemCode @('verify', '--url', $server.BaseUri, '--cacert', $trust, $store) $expected | Should -Be $Code
    }

    It 'tells one cause once: every blob without its caching header is one line' {
        $routes = Get-GoodRoutes
        foreach ($key in @($routes.Keys)) { if ($key -like '/launcher/files/*') { $routes[$key]['Headers'] = @{} } }
        $server.SetRoutes($routes)
        $r = Invoke-Publisher verify --url $server.BaseUri --cacert $trust $store
        $r.ExitCode | Should -Be 4
        $lines = @($r.StdErr.TrimEnd("`n") -split "`n")
        $lines.Count | Should -Be 2 -Because $r.StdErr
        $lines[0] | Should -Match "^hollowmere-publish: verify: Cache-Control is '', without 'immutable' \(caches fetch it again and again\): 26 URLs, e\.g\. https://\S+\.bin, https://\S+\.bin, https://\S+\.bin and 23 more$"
        $lines[1] | Should -Be 'hollowmere-publish: verify failed: 26 problems'
    }

    It 'cannot reach a server that <Case>, and says so in words with its own exit code' -ForEach @(
        @{ Case = 'does not speak TLS 1.2, as the launcher does'; Options = @{ MinTls = '1.3' }; Expect = 'the TLS handshake failed: the server does not offer TLS 1.2, the only version players'' launchers speak'; Code = 'tls-handshake-failed' }
        @{ Case = 'has an expired certificate'; Options = @{ Certificate = 'expired' }; Expect = "the server's certificate is refused: certificate has expired"; Code = 'certificate-refused' }
    ) {
        $bad = Start-ProgrammableServer -Routes (Get-GoodRoutes) @Options
        try {
            $r = Invoke-Publisher verify --url $bad.BaseUri --cacert $trust
            $r.ExitCode | Should -Be 5
            @($r.StdErr -split "`n") | Should -Contain "hollowmere-publish: verify: $($bad.BaseUri)/launcher/manifest.json: $Expect" -Because $r.StdErr
            Get-ProblemCode @('verify', '--url', $bad.BaseUri, '--cacert', $trust) "$($bad.BaseUri)/launcher/manifest.json: $Expect" | Should -Be $Code
            $r.StdErr | Should -Not -Match 'error:[0-9A-F]{8}'
        } finally {
            $bad.Stop()
        }
    }

    It 'cannot reach a port where nothing listens (exit 5)' {
        $closed = Start-ProgrammableServer -Routes (Get-GoodRoutes)
        $closed.Stop()
        $r = Invoke-Publisher verify --url $closed.BaseUri --cacert $trust
        $r.ExitCode | Should -Be 5
        $r.StdErr | Should -Match 'could not reach the server: the connection was refused'
        $doc = (Invoke-Publisher verify --url $closed.BaseUri --cacert $trust --json).StdOut | ConvertFrom-Json
        @($doc.problems.groups.code) | Should -Be @('server-unreachable')
    }

    It 'warns, and still passes, when the certificate ends within 14 days' {
        $soon = Start-ProgrammableServer -Routes (Get-GoodRoutes) -Certificate expiring
        try {
            $r = Invoke-Publisher verify --url $soon.BaseUri --cacert $trust $store
            $r.ExitCode | Should -Be 0 -Because $r.StdErr
            $r.StdErr | Should -Match ("^hollowmere-publish: warning: " + [regex]::Escape($soon.BaseUri) + ": the server's certificate expires on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(in [1-5] days?\); renew it")
            # The test CA's ordinary certificate lasts for weeks: no warning.
            $server.SetRoutes((Get-GoodRoutes))
            $r = Invoke-Publisher verify --url $server.BaseUri --cacert $trust $store
            $r.StdErr | Should -BeNullOrEmpty
        } finally {
            $soon.Stop()
        }
    }
}

Describe 'verify --url with blob mirrors after the first host' {

    It 'accepts a mirror that serves every blob but no manifest, and names every host in its line' {
        $routes = Get-GoodRoutes
        $routes.Remove('/launcher/manifest.json')
        $server.SetRoutes($routes)
        $before = @($server.Requests()).Count
        $r = Invoke-Publisher verify --url $nginx.BaseUri --url $server.BaseUri --cacert $trust $store
        $r.ExitCode | Should -Be 0 -Because $r.StdErr
        $r.StdOut | Should -Match ("^verified version 4\.8\.2 at $([regex]::Escape($nginx.BaseUri)), blobs also at " +
            "$([regex]::Escape($server.BaseUri)): 26 entries, 26 blobs, 1\.6 MB over \d+ connections?`n$")
        # Launchers take the manifest from the first host only.
        $asked = @($server.Requests() | Select-Object -Skip $before)
        $asked.Count | Should -Be 26
        @($asked | Where-Object Path -eq '/launcher/manifest.json').Count | Should -Be 0
    }

    It 'names the host it checked and the one it could not reach (exit 5) when <Case>' -ForEach @(
        @{ Case = 'the first host serves everything'; Blob = $null; Found = 'no problems' }
        @{ Case = 'the first host also serves a bad blob'; Blob = 'big'; Found = '1 problem' }
    ) {
        if ($Blob) { $null = Set-ChangedRoute $Blob @{ FlipByte = 100 } } else { $server.SetRoutes((Get-GoodRoutes)) }
        $closed = Start-ProgrammableServer -Routes (Get-GoodRoutes)
        $closed.Stop()
        $r = Invoke-Publisher verify --url $server.BaseUri --url $closed.BaseUri --cacert $trust $store
        $r.ExitCode | Should -Be 5 -Because $r.StdErr
        $r.StdOut | Should -BeNullOrEmpty
        $lines = @($r.StdErr.TrimEnd("`n") -split "`n")
        ($lines | Where-Object { $_ -like "hollowmere-publish: verify: could not reach the server: the connection was refused*: 26 URLs, e.g. $($closed.BaseUri)/launcher/files/*" }) | Should -Not -BeNullOrEmpty -Because $r.StdErr
        $lines[-1] | Should -Be ("hollowmere-publish: verify failed: could not reach $($closed.BaseUri) (its blobs were not checked); " +
            "checked $($server.BaseUri): $Found")

        $json = Invoke-Publisher verify --url $server.BaseUri --url $closed.BaseUri --cacert $trust --json $store
        $json.ExitCode | Should -Be 5
        $doc = $json.StdOut | ConvertFrom-Json
        @($doc.unreached) | Should -Be @($closed.BaseUri)
        $doc.version | Should -Be '4.8.2'
    }

    It 'checks a mirror with <Case> against the first host''s manifest' -ForEach @(
        @{ Case = 'a blob missing'; Blob = 'client'; Change = @{ Status = 404; Body = 'Not Found' }; Expect = "{blob}: status 404 (players' downloads fail) (named by bin64/vesk.bin)" }
        @{ Case = 'a blob with one wrong byte'; Blob = 'big'; Change = @{ FlipByte = 100 }; Expect = '{blob}: wrong SHA-256 (named by data/big.pak)' }
        @{ Case = 'a stale manifest of its own'; Blob = 'manifest'; Change = @{ BodyFile = 'stale' }; Expect = $null }
    ) {
        $path = Set-ChangedRoute $Blob $Change
        $r = Invoke-Publisher verify --url $nginx.BaseUri --url $server.BaseUri --cacert $trust $store
        if ($null -eq $Expect) {
            $r.ExitCode | Should -Be 0 -Because "a mirror's own manifest is never read: $($r.StdErr)"
            return
        }
        $r.ExitCode | Should -Be 4
        $r.StdOut | Should -BeNullOrEmpty
        $problems = @($r.StdErr -split "`n" | Where-Object { $_ -like 'hollowmere-publish: verify: *' })
        $problems | Should -Be @("hollowmere-publish: verify: $($Expect.Replace('{blob}', $server.Url($path)))") -Because 'the first host serves every blob'
    }
}

Describe 'verify --url --key: the signature and release fields players'' signed launchers check' {

    BeforeAll {
        $vectors = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', 'signing'))
        function Get-Key([string]$Name) { [IO.Path]::Combine($vectors, "$Name.pub.pem") }
        $primary = Get-Key 'primary'

        # A store signed as it is published: serial 1 (5.0), then serial 2 (5.1).
        $signedStore = [IO.Path]::Combine($work, 'signed-store')
        $signedRelease = [IO.Path]::Combine($work, 'signed-release')
        Write-GameFiles -Root $signedRelease -Files @{ 'bin64/vesk.bin' = [byte[]](1..200); 'data/a.pak' = [byte[]](1..100) }
        $signKey = [IO.Path]::Combine($vectors, 'primary.key.pem')
        # Release 5.1 names a launcher too: the script stamped with the key, as
        # the exe embeds it (the publisher reads no more of an exe than that).
        $launcherExe = [IO.Path]::Combine($work, 'launcher-2.0.0.exe')
        $log = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$launcherExe" '-DPUBLIC_HOST=hollowmere.example' '-DLAN_SERVER=10.48.0.7' `
            "-DMANIFEST_KEYS=$primary" '-DLAUNCHER_VERSION=2.0.0' -P ([IO.Path]::Combine($PSScriptRoot, '..', '..', 'cmake', 'stamp.cmake')) 2>&1
        if ($LASTEXITCODE -ne 0) { throw "stamp.cmake failed: $($log -join "`n")" }
        foreach ($version in '5.0', '5.1') {
            Write-GameFiles -Root $signedRelease -Files @{ 'readme.txt' = [Text.Encoding]::UTF8.GetBytes("notes of $version") }
            $arguments = @('build', '--version', $version, '--sign-key', $signKey)
            if ($version -eq '5.1') { $arguments += @('--launcher', $launcherExe) }
            $r = Invoke-Publisher @arguments $signedRelease $signedStore
            if ($r.ExitCode -ne 0) { throw "signed publish failed: $($r.StdErr)" }
            if ($version -eq '5.0') {
                # The first release and its signature, as an attacker could replay them.
                $oldManifest = [IO.Path]::Combine($work, 'signed-5.0.json')
                Copy-Item -LiteralPath ([IO.Path]::Combine($signedStore, 'launcher', 'manifest.json')) -Destination $oldManifest
                Copy-Item -LiteralPath ([IO.Path]::Combine($signedStore, 'launcher', 'manifest.json.sig')) -Destination "$oldManifest.sig"
            }
        }
        $signedManifest = [IO.Path]::Combine($signedStore, 'launcher', 'manifest.json')
        $signedNginx = Start-NginxPatchServer -Root $signedStore

        # The served manifest with its serial line changed ($Serial: what
        # replaces '"serial": 2,'), signed with the primary key; returns its path.
        function New-SignedManifest([string]$Name, [string]$Serial) {
            $text = [IO.File]::ReadAllText($signedManifest).Replace('"serial": 2,', $Serial)
            $path = [IO.Path]::Combine($work, "$Name.json")
            $bytes = [Text.UTF8Encoding]::new($false).GetBytes($text)
            [IO.File]::WriteAllBytes($path, $bytes)
            $rsa = [Security.Cryptography.RSA]::Create()
            try {
                $rsa.ImportFromPem([IO.File]::ReadAllText($signKey))
                [IO.File]::WriteAllBytes("$path.sig", $rsa.SignData($bytes, [Security.Cryptography.HashAlgorithmName]::SHA256,
                        [Security.Cryptography.RSASignaturePadding]::Pkcs1))
            } finally {
                $rsa.Dispose()
            }
            $path
        }

        # The signed store's routes as deploy/nginx.conf answers them, with
        # the manifest and signature from $Manifest (and "$Manifest.sig").
        function Get-SignedRoutes([string]$Manifest = $signedManifest) {
            $routes = @{
                '/launcher/manifest.json'     = @{
                    BodyFile = $Manifest; ContentType = 'application/json; charset=utf-8'; Headers = @{ 'Cache-Control' = 'no-cache' }
                }
                '/launcher/manifest.json.sig' = @{ BodyFile = "$Manifest.sig"; Headers = @{ 'Cache-Control' = 'no-cache' } }
            }
            $served = Get-Content -Raw -LiteralPath $signedManifest | ConvertFrom-Json
            foreach ($entry in @($served.files) + @($served.launcher)) {
                $routes["/launcher/files/$($entry.blob)"] = @{
                    BodyFile = [IO.Path]::Combine($signedStore, 'launcher', 'files', $entry.blob)
                    Headers  = @{ 'Cache-Control' = 'public, max-age=31536000, immutable' }
                }
            }
            $routes
        }

        function Get-ProblemLines($Run) { @($Run.StdErr -split "`n" | Where-Object { $_ -like 'hollowmere-publish: verify: *' }) }
    }

    It 'accepts what nginx serves and says what it checked: <Case>' -ForEach @(
        @{ Case = 'the primary key, with the store'; Keys = @('primary'); Store = $true; Tail = '; serial 2, signature verified' }
        @{ Case = 'the recovery and the primary key'; Keys = @('recovery', 'primary'); Store = $true; Tail = '; serial 2, signature verified' }
        @{ Case = 'without the store'; Keys = @('primary'); Store = $false
            Tail = '; serial 2, signature verified (without OUT_DIR the serial was not held against the store''s history)' }
    ) {
        $arguments = @('verify', '--url', $signedNginx.BaseUri, '--cacert', $trust)
        foreach ($k in $Keys) { $arguments += @('--key', (Get-Key $k)) }
        if ($Store) { $arguments += $signedStore }
        $r = Invoke-Publisher @arguments
        $r.ExitCode | Should -Be 0 -Because $r.StdErr
        $r.StdErr | Should -BeNullOrEmpty
        # 3 entries and the launcher's blob.
        $r.StdOut | Should -Match ("^verified version 5\.1 at $([regex]::Escape($signedNginx.BaseUri)): 3 entries, 4 blobs, .* over \d+ connections?" +
            [regex]::Escape($Tail) + "`n$")
    }

    It 'reports the serial and what was checked in --json' {
        $r = Invoke-Publisher verify --json --url $signedNginx.BaseUri --cacert $trust --key $primary $signedStore
        $r.ExitCode | Should -Be 0 -Because $r.StdOut
        $json = $r.StdOut | ConvertFrom-Json
        $json.serial | Should -Be 2
        $json.signature_verified | Should -BeTrue
        $json.serial_against_history | Should -BeTrue
    }

    It 'fails <Case>: "<Expect>"' -ForEach @(
        @{ Case = 'on a stripped signature'; Change = @{ Sig = $null }; Expect = '{sig}: missing; launchers with pinned keys refuse the manifest'; Code = 'signature-missing' }
        @{ Case = 'on another release''s signature'; Change = @{ Sig = @{ BodyFile = '{old}.sig'; Headers = @{ 'Cache-Control' = 'no-cache' } } }
            Expect = '{sig}: does not verify the manifest with the key given; launchers with pinned keys refuse it'; Code = 'signature-invalid' }
        @{ Case = 'with a key that did not sign it'; KeyName = 'stranger'
            Expect = '{sig}: does not verify the manifest with the key given; launchers with pinned keys refuse it'; Code = 'signature-invalid' }
        @{ Case = 'on a replayed older release'; Change = @{ Manifest = '{old}' }
            Expect = '{manifest}: serial 1 is lower than 2, the highest this store has published; players who accepted that one refuse it (publish or roll back to issue a new serial)'; Code = 'serial-lower' }
        @{ Case = 'on a signature a cache may keep'; Change = @{ Sig = @{ BodyFile = '{current}.sig'; Headers = @{ 'Cache-Control' = 'max-age=600' } } }
            Expect = "{sig}: Cache-Control is 'max-age=600', without 'no-cache' (caches may pair an old signature with a new manifest)"; Code = 'wrong-cache-control' }
        @{ Case = 'on a signature served as text'; Change = @{ Sig = @{ BodyFile = '{current}.sig'; ContentType = 'text/plain'; Headers = @{ 'Cache-Control' = 'no-cache' } } }
            Expect = "{sig}: Content-Type is 'text/plain', not 'application/octet-stream'"; Code = 'wrong-content-type' }
        @{ Case = 'on a signature over 4 KiB'; Change = @{ Sig = @{ Zeros = 5000; Headers = @{ 'Cache-Control' = 'no-cache' } } }
            Expect = '{sig}: longer than the launcher accepts (4096 bytes)'; Code = 'signature-too-large' }
        @{ Case = 'on a signature answered with 403'; Change = @{ Sig = @{ Status = 403; Body = 'Forbidden' } }
            Expect = "{sig}: status 403 (players' downloads fail)"; Code = 'http-status' }
        @{ Case = 'on the launcher blob missing'; Change = @{ Launcher = @{ Status = 404; Body = 'Not Found' } }
            Expect = "{launcher}: status 404 (players' downloads fail) (named by (launcher 2.0.0))"; Code = 'http-status' }
        @{ Case = 'on the launcher blob with one wrong byte'; Change = @{ Launcher = @{ FlipByte = 1000 } }
            Expect = '{launcher}: wrong SHA-256 (named by (launcher 2.0.0))'; Code = 'blob-wrong-sha256' }
        @{ Case = 'on the launcher blob cut short'; Change = @{ Launcher = @{ BodyFile = $null; Body = 'MZ' } }
            Expect = '{launcher}: 2 bytes, the manifest says {launcher-size} (named by (launcher 2.0.0))'; Code = 'blob-wrong-length' }
    ) {
        $routes = Get-SignedRoutes
        $current = $signedManifest
        if ($Change -and $Change.ContainsKey('Manifest')) {
            $routes = Get-SignedRoutes $oldManifest
        }
        if ($Change -and $Change.ContainsKey('Sig')) {
            if ($null -eq $Change.Sig) { $routes.Remove('/launcher/manifest.json.sig') }
            else {
                $sig = $Change.Sig.Clone()
                if ($sig.BodyFile) { $sig.BodyFile = $sig.BodyFile.Replace('{old}', $oldManifest).Replace('{current}', $current) }
                $routes['/launcher/manifest.json.sig'] = $sig
            }
        }
        $launcher = (Get-Content -Raw -LiteralPath $signedManifest | ConvertFrom-Json).launcher
        $launcherPath = "/launcher/files/$($launcher.blob)"
        if ($Change -and $Change.ContainsKey('Launcher')) {
            foreach ($name in $Change.Launcher.Keys) {
                $value = $Change.Launcher[$name]
                if ($null -eq $value) { $routes[$launcherPath].Remove($name) } else { $routes[$launcherPath][$name] = $value }
            }
        }
        $server.SetRoutes($routes)
        $key = Get-Key ($(if ($KeyName) { $KeyName } else { 'primary' }))
        $r = Invoke-Publisher verify --url $server.BaseUri --cacert $trust --key $key $signedStore
        $r.ExitCode | Should -Be 4 -Because $r.StdErr
        $r.StdOut | Should -BeNullOrEmpty
        $expected = $Expect.Replace('{sig}', $server.Url('/launcher/manifest.json.sig')).Replace('{manifest}', $server.Url('/launcher/manifest.json')).
            Replace('{launcher}', $server.Url($launcherPath)).Replace('{launcher-size}', [string]$launcher.size)
        Get-ProblemLines $r | Should -Contain "hollowmere-publish: verify: $expected" -Because $r.StdErr
        Get-ProblemCode @('verify', '--url', $server.BaseUri, '--cacert', $trust, '--key', $key, $signedStore) $expected | Should -Be $Code
    }

    # The runbook's check without keys still misses a signature that a
    # store whose releases are signed must serve.
    It 'without --key, with the store whose releases are signed: <Case>' -ForEach @(
        @{ Case = 'passes what nginx serves'; Change = $null; Exit = 0; Expect = $null }
        @{ Case = 'a stripped signature'; Change = 'strip'; Exit = 4
            Expect = '{sig}: missing; this store''s releases are signed, and launchers with pinned keys refuse the manifest (--key checks the signature)'; Code = 'signature-missing' }
        @{ Case = 'another release''s signature'; Change = 'old'; Exit = 4
            Expect = '{sig}: not the signature in {store}: a cache or another server answers with another copy'; Code = 'signature-differs' }
    ) {
        $base = $signedNginx.BaseUri
        if ($Change) {
            $routes = Get-SignedRoutes
            if ($Change -eq 'strip') { $routes.Remove('/launcher/manifest.json.sig') }
            else { $routes['/launcher/manifest.json.sig']['BodyFile'] = "$oldManifest.sig" }
            $server.SetRoutes($routes)
            $base = $server.BaseUri
        }
        $r = Invoke-Publisher verify --url $base --cacert $trust $signedStore
        $r.ExitCode | Should -Be $Exit -Because $r.StdErr
        if ($Expect) {
            $expected = $Expect.Replace('{sig}', $server.Url('/launcher/manifest.json.sig')).Replace('{store}', $signedStore)
            Get-ProblemLines $r | Should -Contain "hollowmere-publish: verify: $expected" -Because $r.StdErr
            Get-ProblemCode @('verify', '--url', $base, '--cacert', $trust, $signedStore) $expected | Should -Be $Code
        }
    }

    It 'judges the release fields as local verify --key does: <Case>' -ForEach @(
        @{ Case = 'an expiry time past'; Serial = '"serial": 2, "expires": "2020-01-01T00:00:00Z",'; Exit = 4
            Expect = 'verify: {manifest}: expired at 2020-01-01T00:00:00Z; launchers with pinned keys refuse it (publish again)'; Code = 'manifest-expired' }
        @{ Case = 'an expiry time within 14 days'; Serial = '"serial": 2, "expires": "{soon}",'; Exit = 0
            Expect = 'warning: {manifest}: manifest expires at {soon}, within 14 days: publish (and sign) it again before then' }
        @{ Case = 'no serial'; Serial = ''; Exit = 4
            Expect = 'verify: {manifest}: no ''serial''; launchers with pinned keys refuse it'; Code = 'serial-missing' }
    ) {
        $soon = [DateTime]::UtcNow.AddDays(3).ToString('yyyy-MM-ddTHH:mm:ssZ', [Globalization.CultureInfo]::InvariantCulture)
        $made = New-SignedManifest ($Case -replace '\W', '-') $Serial.Replace('{soon}', $soon)
        $server.SetRoutes((Get-SignedRoutes $made))
        # Without the store: its manifest is another one.
        $r = Invoke-Publisher verify --url $server.BaseUri --cacert $trust --key $primary
        $r.ExitCode | Should -Be $Exit -Because $r.StdErr
        $expected = $Expect.Replace('{manifest}', $server.Url('/launcher/manifest.json')).Replace('{soon}', $soon)
        @($r.StdErr -split "`n") | Should -Contain "hollowmere-publish: $expected" -Because $r.StdErr
        if ($Code) {
            Get-ProblemCode @('verify', '--url', $server.BaseUri, '--cacert', $trust, '--key', $primary) ($expected -replace '^verify: ') |
                Should -Be $Code
        }
    }

    It 'asks once more for both when <Case>' -ForEach @(
        @{ Case = 'a publication landed between the manifest and its signature'; First = 'old'; Exit = 0 }
        @{ Case = 'the signature never matches'; First = $null; Exit = 4 }
    ) {
        $routes = Get-SignedRoutes
        if ($First) {
            # The first manifest request still gets the release before the publication.
            $routes['/launcher/manifest.json']['First'] = @{
                BodyFile = $oldManifest; ContentType = 'application/json; charset=utf-8'; Headers = @{ 'Cache-Control' = 'no-cache' }
            }
        } else {
            $routes['/launcher/manifest.json.sig']['BodyFile'] = "$oldManifest.sig"
        }
        $server.SetRoutes($routes)
        $before = @($server.Requests()).Count
        $r = Invoke-Publisher verify --url $server.BaseUri --cacert $trust --key $primary $signedStore
        $r.ExitCode | Should -Be $Exit -Because $r.StdErr
        $asked = @($server.Requests() | Select-Object -Skip $before | Where-Object Path -like '/launcher/manifest.json*')
        @($asked | Where-Object Path -eq '/launcher/manifest.json').Count | Should -Be 2
        @($asked | Where-Object Path -eq '/launcher/manifest.json.sig').Count | Should -Be 2
    }
}
