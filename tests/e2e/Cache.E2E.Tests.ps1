# A cache in front of the patch server (a CDN, a proxy): what it may keep and
# hand out. nginx with deploy/nginx.conf is the origin; a shared cache that
# stores the manifest and its signature and revalidates them with their
# validators (tests/servers/revalidating-cache.conf) stands in front of it.
# Needs SSL_CERT_FILE=<test CA>/trust.pem when pwsh starts (tests/servers/README.md)
# and a built tool (scripts/build).

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'publish', 'PublishTool.psm1')) -Force

    $work = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-cache-e2e-' + [Guid]::NewGuid().ToString('N'))
    $vectors = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', 'signing'))
    $signKey = [IO.Path]::Combine($vectors, 'primary.key.pem')
    [void](Initialize-TestCa)
    $client = [Net.Http.HttpClient]::new()

    # GET as the launcher asks for the manifest and its signature.
    function Get-Answer([string]$Url) {
        $request = [Net.Http.HttpRequestMessage]::new([Net.Http.HttpMethod]::Get, $Url)
        $request.Headers.CacheControl = [Net.Http.Headers.CacheControlHeaderValue]::Parse('no-cache')
        $response = $client.SendAsync($request).GetAwaiter().GetResult()
        try {
            $cacheStatus = $null
            $values = $null
            if ($response.Headers.TryGetValues('X-Cache-Status', [ref]$values)) { $cacheStatus = @($values)[0] }
            [pscustomobject]@{
                Status       = [int]$response.StatusCode
                Bytes        = $response.Content.ReadAsByteArrayAsync().GetAwaiter().GetResult()
                CacheControl = "$($response.Headers.CacheControl)"
                CacheStatus  = $cacheStatus
            }
        } finally {
            $response.Dispose()
            $request.Dispose()
        }
    }
}

AfterAll {
    if ($client) { $client.Dispose() }
    Stop-AllTestServers
    if ($work) { Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue }
}

Describe 'a revalidating cache in front of the server, two signed publications within one second' {

    BeforeAll {
        $release = [IO.Path]::Combine($work, 'release')
        $store = [IO.Path]::Combine($work, 'store')
        Write-GameFiles -Root $release -Files @{ 'bin64/vesk.bin' = [byte[]](1..200) }
        # Re-signing the same folder under the same version: the manifests
        # differ only in their serial, and every signature has 384 bytes.
        function Publish-Signed {
            $r = Invoke-Publisher build --version '7.0' --sign-key $signKey $release $store
            if ($r.ExitCode -ne 0) { throw "signed publish failed: $($r.StdErr)" }
        }
        Publish-Signed
        $origin = Start-NginxPatchServer -Root $store
        $cache = Start-RevalidatingCache -Origin $origin

        # Publication A, its signature taken into the cache, then publication
        # B, all within one wall-clock second. An attempt starts once what the
        # cache holds from the one before is stale, as a second begins.
        $sigFile = [IO.Path]::Combine($store, 'launcher', 'manifest.json.sig')
        for ($attempt = 1; ; $attempt++) {
            Start-Sleep -Milliseconds (2000 - [DateTime]::UtcNow.Millisecond)
            $second = [DateTimeOffset]::UtcNow.ToUnixTimeSeconds()
            Publish-Signed
            $signatureA = [IO.File]::ReadAllBytes($sigFile)
            $firstSignature = Get-Answer $cache.Url('/launcher/manifest.json.sig')
            Publish-Signed
            if ([DateTimeOffset]::UtcNow.ToUnixTimeSeconds() -eq $second) { break }
            if ($attempt -eq 5) { throw 'two publications did not fit in one second in 5 attempts' }
        }
        # The cache's copy is stale now: it asks the origin whether it changed.
        # (nginx counts a copy's second of freshness in whole seconds, so a
        # copy stored at 10.9 s is fresh until 12 s.)
        Start-Sleep -Milliseconds 2500
        $manifest = Get-Answer $cache.Url('/launcher/manifest.json')
        $signature = Get-Answer $cache.Url('/launcher/manifest.json.sig')
    }

    It 'took publication A''s signature into the cache' {
        $firstSignature.Status | Should -Be 200
        $firstSignature.CacheStatus | Should -BeIn @('MISS', 'EXPIRED')
        [Convert]::ToHexString($firstSignature.Bytes) | Should -BeExactly ([Convert]::ToHexString($signatureA))
    }

    It 'hands out publication B''s manifest and signature, a pair that verifies' {
        $manifest.Status | Should -Be 200
        $signature.Status | Should -Be 200
        $launcher = [IO.Path]::Combine($store, 'launcher')
        [Convert]::ToHexString($manifest.Bytes) |
            Should -BeExactly ([Convert]::ToHexString([IO.File]::ReadAllBytes([IO.Path]::Combine($launcher, 'manifest.json'))))
        [Convert]::ToHexString($signature.Bytes) |
            Should -BeExactly ([Convert]::ToHexString([IO.File]::ReadAllBytes([IO.Path]::Combine($launcher, 'manifest.json.sig')))) -Because "the cache said $($signature.CacheStatus)"
        $rsa = [Security.Cryptography.RSA]::Create()
        try {
            $rsa.ImportFromPem([IO.File]::ReadAllText([IO.Path]::Combine($vectors, 'primary.pub.pem')))
            $rsa.VerifyData($manifest.Bytes, $signature.Bytes, [Security.Cryptography.HashAlgorithmName]::SHA256,
                [Security.Cryptography.RSASignaturePadding]::Pkcs1) | Should -BeTrue
        } finally {
            $rsa.Dispose()
        }
    }
}

Describe 'the answers for a manifest or signature that is not there' {

    BeforeAll {
        $empty = [IO.Path]::Combine($work, 'empty')
        [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($empty, 'launcher'))
        $bare = Start-NginxPatchServer -Root $empty
    }

    # A cache that keeps a 404 would answer "nothing published" or "not
    # signed" after the next publication.
    It 'marks the 404 for <Path> no-cache, as the file itself' -ForEach @(
        @{ Path = '/launcher/manifest.json' }
        @{ Path = '/launcher/manifest.json.sig' }
    ) {
        $r = Get-Answer $bare.Url($Path)
        $r.Status | Should -Be 404
        $r.CacheControl | Should -BeExactly 'no-cache'
    }
}
