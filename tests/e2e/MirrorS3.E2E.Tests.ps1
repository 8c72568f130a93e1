# A store copied to S3 object storage by deploy/hollowmere-mirror (DEST
# s3://BUCKET/PREFIX, through rclone), as the README's runbook does it: the
# bucket is a real S3-compatible server on 127.0.0.1 (s3rver), read through
# nginx in front of it as a CDN reads a bucket, and the launcher (stamped for
# that nginx) updates a player's folder from it. The origin then publishes
# signed, prunes and publishes unsigned; each time the mirror step runs again.
# Needs SSL_CERT_FILE=<test CA>/trust.pem when pwsh starts, a built tool
# (scripts/build), rclone and s3rver (scripts/setup-test).

BeforeAll {
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'launcher', 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'publish', 'PublishTool.psm1')) -Force
    $script:MirrorTool = [IO.Path]::Combine($repo, 'deploy', 'hollowmere-mirror')
    $script:Trust = Initialize-TestCa
    $script:Vectors = [IO.Path]::Combine($repo, 'tests', 'signing')

    $work = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-mirror-s3-e2e-' + [Guid]::NewGuid().ToString('N'))
    $script:Work = $work
    $script:Origin = [IO.Path]::Combine($work, 'origin')
    $script:Release = [IO.Path]::Combine($work, 'release')
    $script:Player = [IO.Path]::Combine($work, 'player', 'Vesk 4.8')
    [void][IO.Directory]::CreateDirectory($work)

    $script:S3 = Start-S3Server -Bucket 'hollowmere-patch'
    $script:Prefix = 'live/eu'
    $script:Dest = "s3://$($script:S3.Bucket)/$($script:Prefix)"
    $script:Http = [Net.Http.HttpClient]::new()

    function Invoke-Mirror([Parameter(ValueFromRemainingArguments)][string[]]$Arguments) {
        # rclone's settings as an operator gives them, and no rclone.conf of this machine's.
        Invoke-Program -File $script:MirrorTool -Arguments $Arguments -TimeoutSeconds 120 -What 'hollowmere-mirror' -Environment @{
            HOLLOWMERE_PUBLISH    = Get-PublisherPath
            RCLONE_CONFIG         = [IO.Path]::Combine($script:Work, 'no-rclone.conf')
            RCLONE_S3_PROVIDER    = 'Other'
            RCLONE_S3_ENDPOINT    = $script:S3.Endpoint
            AWS_ACCESS_KEY_ID     = 'S3RVER'
            AWS_SECRET_ACCESS_KEY = 'S3RVER'
        }
    }

    function New-Bytes([int]$count, [int]$seed) {
        $bytes = [byte[]]::new($count)
        [Random]::new($seed).NextBytes($bytes)
        , $bytes
    }
    function Format-Tree($digests) { ($digests.GetEnumerator() | ForEach-Object { "$($_.Key) $($_.Value)" }) -join "`n" }

    $script:Versions = [ordered]@{}
    foreach ($v in 1..3) {
        $script:Versions["4.9.$v"] = [ordered]@{
            'bin64/vesk.bin'  = New-Bytes (30000 + $v) (10 * $v)
            'data/common.pak' = New-Bytes 120000 7
            'data/maps/a.map' = New-Bytes 40000 (10 * $v + 1)
        }
    }
    function Publish-Version([string]$Version, [string[]]$Options = @()) {
        Remove-Item -LiteralPath $script:Release -Recurse -Force -ErrorAction SilentlyContinue
        Write-GameFiles -Root $script:Release -Files $script:Versions[$Version]
        $r = Invoke-Publisher build --version $Version @Options $script:Release $script:Origin
        if ($r.ExitCode -ne 0) { throw "publish $Version failed: $($r.StdErr)" }
    }
    function Get-ExpectedTree([string]$Version) {
        $map = [Collections.Generic.SortedDictionary[string, string]]::new([StringComparer]::Ordinal)
        foreach ($k in $script:Versions[$Version].Keys) { $map[$k] = Get-Sha256Hex -Bytes $script:Versions[$Version][$k] }
        Format-Tree $map
    }

    # What the origin serves (below launcher/, without the publisher's
    # temporary files), and what the bucket holds below PREFIX/launcher/:
    # "NAME SHA256" lines, sorted.
    function Get-OriginObjects {
        $launcher = [IO.Path]::Combine($script:Origin, 'launcher')
        $map = [Collections.Generic.SortedDictionary[string, string]]::new([StringComparer]::Ordinal)
        foreach ($f in [IO.Directory]::GetFiles($launcher, '*', [IO.SearchOption]::AllDirectories)) {
            $name = [IO.Path]::GetRelativePath($launcher, $f)
            # serials.json is the publisher's own record, which the web server does not serve either.
            if ($name -notmatch '(^|/)\.' -and $name -ne 'serials.json') { $map[$name] = Get-Sha256Hex -LiteralPath $f }
        }
        Format-Tree $map
    }
    function Get-BucketKeys {
        $xml = [xml]$script:Http.GetStringAsync("$($script:S3.Endpoint)/$($script:S3.Bucket)?list-type=2&prefix=$($script:Prefix)/").Result
        @($xml.ListBucketResult.Contents | Where-Object { $_ } | ForEach-Object { $_.Key })
    }
    function Get-BucketObject([string]$Name) {
        $response = $script:Http.GetAsync("$($script:S3.Endpoint)/$($script:S3.Bucket)/$($script:Prefix)/launcher/$Name").Result
        try {
            $bytes = $response.Content.ReadAsByteArrayAsync().Result
            [pscustomobject]@{
                Status       = [int]$response.StatusCode
                CacheControl = "$($response.Headers.CacheControl)"
                ContentType  = "$($response.Content.Headers.ContentType)"
                Sha256       = Get-Sha256Hex -Bytes $bytes
            }
        } finally { $response.Dispose() }
    }
    function Get-BucketObjects {
        $map = [Collections.Generic.SortedDictionary[string, string]]::new([StringComparer]::Ordinal)
        foreach ($key in Get-BucketKeys) {
            $name = $key.Substring("$($script:Prefix)/launcher/".Length)
            $map[$name] = (Get-BucketObject $name).Sha256
        }
        Format-Tree $map
    }
    # The S3 server's order of work since the event count Since: the keys
    # below PREFIX/launcher/, each as "Put NAME" or "Delete NAME".
    function Get-BucketWork([int]$Since) {
        @(Get-S3ServerEvent $script:S3 | Select-Object -Skip $Since | ForEach-Object {
                "$($_.Event -replace '^Object(Created|Removed):', '') $($_.Key.Substring("$($script:Prefix)/launcher/".Length))" })
    }
    function Get-EventCount { @(Get-S3ServerEvent $script:S3).Count }

    function Invoke-PlayerUpdate([string]$GameRoot) {
        $run = Invoke-Launcher -Path $script:Launcher -Scenario {
            Send-Text $txtPath $GameRoot
            Send-Click $btnCheck
            Send-Click $btnUpdate
            @{ Status = $lblStatus.Text }
        }
        [pscustomobject]@{ Status = $run.Output[-1].Status; Boxes = @($run.MessageBoxes) }
    }

    Publish-Version '4.9.1'
    Publish-Version '4.9.2'
    # An interrupted publication's leftover: never an object.
    [IO.File]::WriteAllBytes([IO.Path]::Combine($script:Origin, 'launcher', 'files', '.hm-publish-0123456789abcdef.tmp'), (New-Bytes 5000 99))

    # nginx in front of the bucket, as a CDN in front of it: /launcher/ is
    # PREFIX/launcher/ of the bucket, headers and bodies passed on as stored.
    $frontConf = [IO.Path]::Combine($work, 's3-front.conf')
    [IO.File]::WriteAllText($frontConf, @"
user www-data;                                  # test: user
worker_processes 1;
pid /run/nginx.pid;                             # test: pid
error_log /var/log/nginx/error.log warn;        # test: error_log
events { worker_connections 256; }
http {
    access_log /var/log/nginx/access.log;       # test: access_log
    # test: temp_paths
    ssl_protocols TLSv1.2 TLSv1.3;
    server {
        listen 443 ssl;                         # test: listen
        listen [::]:443 ssl;                    # test: listen6
        ssl_certificate x.pem;                  # test: ssl_certificate
        ssl_certificate_key x.key;              # test: ssl_certificate_key
        root /srv/unused;                       # test: root
        location /launcher/ {
            proxy_pass $($script:S3.Endpoint)/$($script:S3.Bucket)/$($script:Prefix)/launcher/;
            proxy_http_version 1.1;
        }
        location / { return 404; }
    }
}
"@)
    $script:Front = Start-NginxPatchServer -Root $work -Conf $frontConf
    $script:Launcher = [IO.Path]::Combine($work, 'launcher', 'HollowmereLauncher.ps1')
    [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($script:Launcher))
    $log = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$script:Launcher" "-DPUBLIC_HOST=localhost:$($script:Front.Port)" `
        '-DLAN_SERVER=10.48.0.7' -P ([IO.Path]::Combine($repo, 'cmake', 'stamp.cmake')) 2>&1
    if ($LASTEXITCODE -ne 0) { throw "stamp.cmake failed: $($log -join "`n")" }
    Write-GameFiles -Root $script:Player -Files @{ 'bin64/vesk.bin' = (New-Bytes 1000 1) }
}

AfterAll {
    if ($script:Front) { $script:Front.Stop() }
    if ($script:S3) { $script:S3.Stop() }
    if ($script:Http) { $script:Http.Dispose() }
    if ($script:Work) { Remove-Item -LiteralPath $script:Work -Recurse -Force -ErrorAction SilentlyContinue }
}

Describe 'A store mirrored to S3 by hollowmere-mirror' {

    Context 'first copy of an origin that holds two versions and a leftover' {

        BeforeAll {
            $since = Get-EventCount
            $copy = Invoke-Mirror $script:Origin $script:Dest
            $work = Get-BucketWork $since
            $update = Invoke-PlayerUpdate $script:Player
        }

        It 'copies the blobs, the kept manifests and the manifest, as the origin holds them, and nothing else' {
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            $blobs = @([IO.Directory]::GetFiles([IO.Path]::Combine($script:Origin, 'launcher', 'files'), '*.bin')).Count
            $copy.StdOut | Should -Match "^mirrored .* to s3://hollowmere-patch/live/eu: $blobs blobs copied, 0 removed; manifest [0-9a-f]{64}`n$"
            Get-BucketObjects | Should -BeExactly (Get-OriginObjects)
        }

        It 'gives <Name> the headers nginx sends for it' -ForEach @(
            @{ Name = 'manifest.json'; CacheControl = 'no-cache'; ContentType = 'application/json; charset=utf-8' }
            @{ Name = 'BLOB'; CacheControl = 'public, max-age=31536000, immutable'; ContentType = 'application/octet-stream' }
            @{ Name = 'KEPT'; CacheControl = 'no-cache'; ContentType = 'application/json; charset=utf-8' }
        ) {
            $launcher = [IO.Path]::Combine($script:Origin, 'launcher')
            $file = switch ($Name) {
                'BLOB' { 'files/' + [IO.Path]::GetFileName(@([IO.Directory]::GetFiles([IO.Path]::Combine($launcher, 'files'), '*.bin'))[0]) }
                'KEPT' { 'manifests/' + [IO.Path]::GetFileName(@([IO.Directory]::GetFiles([IO.Path]::Combine($launcher, 'manifests')))[0]) }
                default { $Name }
            }
            $object = Get-BucketObject $file
            $object.Status | Should -Be 200
            $object.CacheControl | Should -BeExactly $CacheControl
            $object.ContentType | Should -BeExactly $ContentType
            $object.Sha256 | Should -BeExactly (Get-Sha256Hex -LiteralPath ([IO.Path]::Combine($launcher, $file)))
        }

        It 'stores every blob before the manifest, and the manifest last' {
            $work[-1] | Should -BeExactly 'Put manifest.json'
            @($work | Where-Object { $_ -like 'Put files/*' }).Count | Should -BeGreaterThan 0
            $lastBlob = [array]::FindLastIndex([string[]]$work, [Predicate[string]] { param($w) $w -like 'Put files/*' })
            $lastBlob | Should -BeLessThan ([array]::IndexOf([string[]]$work, 'Put manifest.json'))
        }

        It 'passes verify --url through nginx in front of the bucket: status, headers and every blob' {
            $r = Invoke-Publisher verify --url $script:Front.BaseUri --cacert $script:Trust $script:Origin
            $r.ExitCode | Should -Be 0 -Because "$($r.StdOut)$($r.StdErr)"
        }

        It 'serves a full APPLY of the current version' {
            $update.Boxes.Count | Should -Be 0 -Because "$($update.Boxes.Text)"
            $update.Status | Should -BeExactly 'Update completed. Client matches patch 4.9.2. Ready to play.'
            Format-Tree (Get-TreeDigests $script:Player -Skip '.hollowmere-backups') | Should -BeExactly (Get-ExpectedTree '4.9.2')
        }
    }

    Context 'a second run with nothing new' {

        It 'stores nothing again' {
            $since = Get-EventCount
            $copy = Invoke-Mirror $script:Origin $script:Dest
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            $copy.StdOut | Should -Match ': 0 blobs copied, 0 removed; '
            Get-BucketWork $since | Should -BeNullOrEmpty
        }
    }

    Context 'after a signed publication and a prune on the origin' {

        BeforeAll {
            Publish-Version '4.9.3' @('--sign-key', [IO.Path]::Combine($script:Vectors, 'primary.key.pem'))
            $prune = Invoke-Publisher verify --prune --keep 2 $script:Origin
            $since = Get-EventCount
            $copy = Invoke-Mirror $script:Origin $script:Dest
            $work = Get-BucketWork $since
            $update = Invoke-PlayerUpdate $script:Player
        }

        It 'holds what the origin holds, the signature among it, and removed what the origin pruned' {
            $prune.ExitCode | Should -Be 0 -Because $prune.StdErr
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            $copy.StdOut | Should -Match ': [1-9]\d* blobs copied, [1-9]\d* removed; '
            Get-BucketObjects | Should -BeExactly (Get-OriginObjects)
            (Get-BucketObjects) -split "`n" | Should -Contain "manifest.json.sig $(Get-Sha256Hex -LiteralPath ([IO.Path]::Combine($script:Origin, 'launcher', 'manifest.json.sig')))"
        }

        It 'gives the signature the headers nginx sends for it' {
            $object = Get-BucketObject 'manifest.json.sig'
            $object.CacheControl | Should -BeExactly 'no-cache'
            $object.ContentType | Should -BeExactly 'application/octet-stream'
        }

        It 'stores the new blobs, then the signature and the manifest, then removes the pruned blobs' {
            $manifest = [array]::IndexOf([string[]]$work, 'Put manifest.json')
            $manifest | Should -BeGreaterThan 0
            [array]::IndexOf([string[]]$work, 'Put manifest.json.sig') | Should -Be ($manifest - 1)
            $puts = @(0..($work.Count - 1) | Where-Object { $work[$_] -like 'Put files/*' })
            $deletes = @(0..($work.Count - 1) | Where-Object { $work[$_] -like 'Delete files/*' })
            $puts.Count | Should -BeGreaterThan 0
            $deletes.Count | Should -BeGreaterThan 0
            ($puts | Measure-Object -Maximum).Maximum | Should -BeLessThan $manifest
            ($deletes | Measure-Object -Minimum).Minimum | Should -BeGreaterThan $manifest
        }

        It 'passes verify --url with the key through nginx in front of the bucket' {
            $r = Invoke-Publisher verify --url $script:Front.BaseUri --cacert $script:Trust --key ([IO.Path]::Combine($script:Vectors, 'primary.pub.pem')) $script:Origin
            $r.ExitCode | Should -Be 0 -Because "$($r.StdOut)$($r.StdErr)"
        }

        It 'serves the new version' {
            $update.Status | Should -BeExactly 'Update completed. Client matches patch 4.9.3. Ready to play.'
            Format-Tree (Get-TreeDigests $script:Player -Skip '.hollowmere-backups') | Should -BeExactly (Get-ExpectedTree '4.9.3')
        }
    }

    Context 'after an unsigned publication' {

        It 'removes the signature once the manifest is in place, as the origin did' {
            Publish-Version '4.9.3' @('--unsigned')
            $since = Get-EventCount
            $copy = Invoke-Mirror $script:Origin $script:Dest
            $copy.ExitCode | Should -Be 0 -Because $copy.StdErr
            $work = Get-BucketWork $since
            $work | Should -Contain 'Delete manifest.json.sig'
            [array]::IndexOf([string[]]$work, 'Delete manifest.json.sig') | Should -BeGreaterThan ([array]::IndexOf([string[]]$work, 'Put manifest.json'))
            (Get-BucketObject 'manifest.json.sig').Status | Should -Be 404
            Get-BucketObjects | Should -BeExactly (Get-OriginObjects)
        }
    }

    Context 'a bucket that cannot be written' {

        It 'exits 3, naming the step, and stores nothing anywhere' {
            $since = Get-EventCount
            $before = Get-BucketObjects
            Publish-Version '4.9.1'
            $copy = Invoke-Mirror $script:Origin $script:Dest 's3://no-such-bucket/live'
            $copy.ExitCode | Should -Be 3
            $copy.StdErr | Should -Match 'hollowmere-mirror: blobs to s3://no-such-bucket/live failed: '
            $copy.StdOut | Should -Not -Match 'mirrored'
            # The first DEST got the blobs only: its manifest stays the one it served.
            @(Get-BucketWork $since | Where-Object { $_ -notlike 'Put files/*' }) | Should -BeNullOrEmpty
            ((Get-BucketObjects) -split "`n" | Where-Object { $_ -like 'manifest.json *' }) |
                Should -BeExactly ($before -split "`n" | Where-Object { $_ -like 'manifest.json *' })
        }
    }
}
