# Signed releases in CHECK / REPAIR: a launcher stamped with public keys
# (cmake/stamp.cmake, as the build does) fetches manifest.json.sig with the
# manifest, verifies the bytes before it parses them, and refuses, each with
# its own message and nothing planned, a manifest without a valid signature,
# one older than a release it already accepted, an expired one and one
# without a valid serial. The vectors in tests/signing were made with the
# openssl command line. Run with SSL_CERT_FILE pointing at the test CA.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $VectorDir = [IO.Path]::Combine((Get-RepoRoot), 'tests', 'signing')
    # The launcher as a build with a primary and a recovery key makes it.
    $SignedLauncher = [IO.Path]::Combine($TestDrive, 'signed', 'HollowmereLauncher.ps1')
    $keys = @('primary', 'recovery' | ForEach-Object { [IO.Path]::Combine($VectorDir, "$_.pub.pem") }) -join ';'
    $output = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$SignedLauncher" "-DPUBLIC_HOST=hollowmere.example" `
        "-DLAN_SERVER=192.168.77.10" "-DMANIFEST_KEYS=$keys" -P ([IO.Path]::Combine((Get-RepoRoot), 'cmake', 'stamp.cmake')) 2>&1
    if ($LASTEXITCODE -ne 0) { throw "stamping failed: $output" }

    $PublishedRoot = [IO.Path]::Combine($TestDrive, 'published')
    $PublishedTree = Publish-PatchTree -Root $PublishedRoot -Files ([ordered]@{ 'data/a.pak' = 3000; 'readme.txt' = 'hello' })
    $Nginx = Start-NginxPatchServer -Root $PublishedRoot
    $ManifestFile = [IO.Path]::Combine($PublishedRoot, 'launcher', 'manifest.json')
    $SignatureFile = $ManifestFile + '.sig'

    function New-Signature([byte[]]$Bytes, [string]$Key = 'primary') {
        $rsa = [Security.Cryptography.RSA]::Create()
        try {
            $rsa.ImportFromPem([IO.File]::ReadAllText([IO.Path]::Combine($VectorDir, "$Key.key.pem")))
            , $rsa.SignData($Bytes, [Security.Cryptography.HashAlgorithmName]::SHA256, [Security.Cryptography.RSASignaturePadding]::Pkcs1)
        } finally {
            $rsa.Dispose()
        }
    }

    # The manifest of the published tree with release members ($Members: JSON
    # text after "version", e.g. '"serial": 7'), as bytes.
    function New-ReleaseBytes([string]$Members = '"serial": 7', [string]$Version = '4.8.2') {
        $files = ConvertTo-Json -InputObject @(foreach ($e in $PublishedTree.Entries) {
                [ordered]@{ path = $e.path; sha256 = $e.sha256; size = $e.size; blob = $e.blob } }) -Depth 3 -Compress
        $head = "{`"schema`": 1, `"version`": `"$Version`""
        if ($Members) { $head += ", $Members" }
        , [Text.Encoding]::UTF8.GetBytes("$head, `"files`": $files}`n")
    }

    # A release of the published tree with serial 7 whose second element is
    # what $Bad makes of the first entry.
    function New-ElementBytes([scriptblock]$Bad) {
        $entries = @($PublishedTree.Entries)
        $files = @([ordered]@{ path = $entries[0].path; sha256 = $entries[0].sha256; size = $entries[0].size; blob = $entries[0].blob }, (& $Bad $entries[0]))
        $json = ConvertTo-Json -InputObject ([ordered]@{ schema = 1; version = '4.8.2'; serial = 7; files = $files }) -Depth 5 -Compress
        , [Text.Encoding]::UTF8.GetBytes($json)
    }

    # Puts a manifest (and a signature, unless $null) live in the nginx tree.
    function Set-Release([byte[]]$Manifest, $Signature) {
        [IO.File]::WriteAllBytes($ManifestFile, $Manifest)
        if ($null -eq $Signature) { [IO.File]::Delete($SignatureFile) }
        else { [IO.File]::WriteAllBytes($SignatureFile, [byte[]]$Signature) }
    }

    # Every file of a folder with its digest: a refused check changes none.
    function Get-FolderState([string]$Path) {
        @(Get-ChildItem -LiteralPath $Path -Recurse -Force -File | Sort-Object FullName |
                ForEach-Object { "$($_.FullName) $(Get-Sha256Hex -LiteralPath $_.FullName)" })
    }

    function Get-CheckState {
        @{
            Status   = $lblStatus.Text
            Manifest = $script:Manifest
            Planned  = $script:Planned.Count
            Update   = $btnUpdate.Enabled
        }
    }

    # One signed launcher run: CHECK / REPAIR against $BaseUri in $Game, once
    # or for each element of $Between (a script block run before that click).
    function Invoke-SignedCheck {
        param([string]$Game, [string]$BaseUri = $Nginx.BaseUri, [scriptblock[]]$Between = @({}),
            [hashtable]$Environment = @{}, [string]$Path = $SignedLauncher)
        Invoke-Launcher -Path $Path -Environment $Environment -Scenario {
            Use-PatchServer $BaseUri
            Send-Text $txtPath $Game
            foreach ($step in $Between) {
                . $step
                Send-Click $btnCheck
                Get-CheckState
            }
        }
    }

    function Get-LogText($Run) { [IO.File]::ReadAllText([IO.Path]::Combine($Run.AppData, 'Hollowmere', 'launcher.log')) }
    function Get-SerialRecord($Run) { [IO.Path]::Combine($Run.AppData, 'Hollowmere', 'manifest-serials.json') }
    # The record's name for releases from the nginx host signed by $Key (serials are judged per signing key).
    function Get-KeyRecordName([string]$Key = 'primary') {
        $body = (Get-Content -LiteralPath ([IO.Path]::Combine($VectorDir, "$Key.pub.pem")) | Where-Object { $_ -notmatch '^-----' }) -join ''
        "$($Nginx.BaseUri) key $(Get-Sha256Hex -Bytes ([Convert]::FromBase64String($body)))"
    }
}

AfterAll {
    Stop-AllTestServers
}

Describe 'The openssl vectors' {
    It 'verify in the launcher with the stamped key, and only with the key that signed them' {
        $vectorBytes = [IO.File]::ReadAllBytes([IO.Path]::Combine($VectorDir, 'manifest.json'))
        $vectorSignature = [IO.File]::ReadAllBytes([IO.Path]::Combine($VectorDir, 'manifest.json.sig'))
        # (Not $manifest: the launcher's own $Manifest is nearer to the scenario.)
        $run = Invoke-Launcher -Path $SignedLauncher -Scenario {
            $primary = $script:ManifestKeys[0]
            Test-ManifestSignature $vectorBytes $vectorSignature
            $script:ManifestKeys = @($script:ManifestKeys[1])
            Test-ManifestSignature $vectorBytes $vectorSignature
            $script:ManifestKeys = @($primary)
            $vectorBytes[20] = $vectorBytes[20] -bxor 1
            Test-ManifestSignature $vectorBytes $vectorSignature
        }
        $run.Output | Should -Be @($true, $false, $false)
    }

    It 'are accepted from nginx by CHECK / REPAIR, which plans what differs' {
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'vector-game'))
        Set-Release ([IO.File]::ReadAllBytes([IO.Path]::Combine($VectorDir, 'manifest.json'))) `
            ([IO.File]::ReadAllBytes([IO.Path]::Combine($VectorDir, 'manifest.json.sig')))
        $run = Invoke-SignedCheck -Game $game
        $run.Output[0].Status | Should -BeExactly '1 file(s) require update or repair. Click APPLY UPDATES.'
        $run.Controls['lblVersion'].Text | Should -BeExactly "GAME PATCH: 4.8.2 $([char]0xE9)    |    FILES TO UPDATE: 1"
    }
}

Describe 'A signed check refuses' {
    BeforeAll {
        $Game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'refused-game'))
        $GameState = Get-FolderState $Game
    }

    It '<Case>: "<Message>", nothing planned, the game folder untouched' -ForEach @(
        @{ Case = 'one byte of the manifest changed after signing'; Message = 'Patch manifest signature does not match this launcher''s keys; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes; $s = New-Signature $m; $m[30] = $m[30] -bxor 1; , $m; , $s } }
        @{ Case = 'a manifest signed by a key the build does not pin'; Message = 'Patch manifest signature does not match this launcher''s keys; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes; , $m; , (New-Signature $m 'stranger') } }
        @{ Case = 'a stripped signature'; Message = 'Patch manifest is not signed; this launcher installs only signed updates. The update was refused and nothing was changed.'
            Make = { New-ReleaseBytes; $null } }
        @{ Case = 'an expired manifest'; Message = 'Patch manifest expired on 2020-01-01 00:00:00 UTC and the patch server has not published a newer one; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes '"serial": 7, "expires": "2020-01-01T00:00:00Z"'; , $m; , (New-Signature $m) } }
        @{ Case = 'an expiry time that is no RFC 3339 UTC time'; Message = 'Patch manifest has no valid expiry time; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes '"serial": 7, "expires": "2099-01-01T00:00:00+01:00"'; , $m; , (New-Signature $m) } }
        @{ Case = 'no serial'; Message = 'Patch manifest has no valid serial number; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes ''; , $m; , (New-Signature $m) } }
        @{ Case = 'a serial in quotes'; Message = 'Patch manifest has no valid serial number; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes '"serial": "7"'; , $m; , (New-Signature $m) } }
        @{ Case = 'a fractional serial'; Message = 'Patch manifest has no valid serial number; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes '"serial": 7.5'; , $m; , (New-Signature $m) } }
        @{ Case = 'a negative serial'; Message = 'Patch manifest has no valid serial number; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes '"serial": -1'; , $m; , (New-Signature $m) } }
        @{ Case = 'a serial above 2^53 - 1'; Message = 'Patch manifest has no valid serial number; the update was refused and nothing was changed.'
            Make = { $m = New-ReleaseBytes '"serial": 9007199254740992'; , $m; , (New-Signature $m) } }
        # A signed release counts whole: no plan of the entries before a refused one.
        @{ Case = 'a path given twice, after an entry to install'; Message = 'Duplicate patch path: DATA/A.PAK'
            Make = { $m = New-ElementBytes { param($e) [ordered]@{ path = 'DATA/A.PAK'; sha256 = $e.sha256; size = $e.size; blob = $e.blob } }; , $m; , (New-Signature $m) } }
        @{ Case = 'invalid metadata after an entry to install'; Message = 'Invalid patch metadata: c.pak'
            Make = { $m = New-ElementBytes { param($e) [ordered]@{ path = 'c.pak'; sha256 = 'x'; size = 1; blob = 'x.bin' } }; , $m; , (New-Signature $m) } }
        @{ Case = 'a schema the launcher does not know'; Message = 'Patch manifest format is not supported.'
            Make = { $m = [Text.Encoding]::UTF8.GetBytes([Text.Encoding]::UTF8.GetString((New-ReleaseBytes)).Replace('"schema": 1', '"schema": 2')); , $m; , (New-Signature $m) } }
    ) {
        $manifest, $signature = & $Make
        Set-Release $manifest $signature
        $run = Invoke-SignedCheck -Game $Game
        $state = $run.Output[0]
        $state.Status | Should -BeExactly "ERROR: $Message"
        $run.MessageBoxes[0].Text | Should -BeExactly (Get-FailureBoxText $Message $run)
        $state.Planned | Should -Be 0
        $state.Manifest | Should -BeNullOrEmpty
        $state.Update | Should -BeFalse
        Get-FolderState $Game | Should -Be $GameState
        [IO.File]::Exists((Get-SerialRecord $run)) | Should -BeFalse -Because 'a refused manifest is not recorded'
    }

    It 'an older signed manifest replayed after a newer one was accepted, and drops the plan of the newer one' {
        $newer = New-ReleaseBytes '"serial": 8' -Version '4.8.3'
        $older = New-ReleaseBytes '"serial": 7' -Version '4.8.2'
        $run = Invoke-SignedCheck -Game $Game -Between @(
            { Set-Release $newer (New-Signature $newer) }
            { Set-Release $older (New-Signature $older) }
        )
        $run.Output[0].Status | Should -BeExactly '2 file(s) require update or repair. Click APPLY UPDATES.'
        $message = 'Patch manifest is older than one this PC already accepted (serial 7, accepted 8); the update was refused and nothing was changed.'
        $run.Output[1].Status | Should -BeExactly "ERROR: $message"
        $run.Output[1].Planned | Should -Be 0
        $run.Output[1].Update | Should -BeFalse
        Get-FolderState $Game | Should -Be $GameState
        (Get-Content -Raw (Get-SerialRecord $run) | ConvertFrom-Json).($Nginx.BaseUri) | Should -Be 8
    }

    It 'another manifest with the serial already accepted (<Case>), and keeps the record' -ForEach @(
        @{ Case = 'recorded with its digest'; Record = $null }
        @{ Case = 'first recorded without a digest, as an older launcher wrote it'; Record = 8 }
    ) {
        $appData = [IO.Path]::Combine($TestDrive, 'reused-' + [Guid]::NewGuid().ToString('N'))
        if ($null -ne $Record) {
            [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($appData, 'Hollowmere'))
            [IO.File]::WriteAllText([IO.Path]::Combine($appData, 'Hollowmere', 'manifest-serials.json'), "{`"$($Nginx.BaseUri)`": $Record}")
        }
        $live = New-ReleaseBytes '"serial": 8' -Version '4.8.3'
        $abandoned = New-ReleaseBytes '"serial": 8' -Version '4.8.3-staged'
        $run = Invoke-SignedCheck -Game $Game -Environment @{ APPDATA = $appData } -Between @(
            { Set-Release $live (New-Signature $live) }
            { Set-Release $abandoned (New-Signature $abandoned) }
            { Set-Release $live (New-Signature $live) }
        )
        $run.Output[0].Status | Should -BeExactly '2 file(s) require update or repair. Click APPLY UPDATES.'
        $message = 'Patch manifest has the serial of another release this PC already accepted (serial 8); the update was refused and nothing was changed.'
        $run.Output[1].Status | Should -BeExactly "ERROR: $message"
        $run.Output[1].Planned | Should -Be 0
        $run.Output[1].Update | Should -BeFalse
        $run.Output[2].Status | Should -BeExactly '2 file(s) require update or repair. Click APPLY UPDATES.' -Because 'the same manifest again is the same release'
        Get-FolderState $Game | Should -Be $GameState
        $record = Get-Content -Raw (Get-SerialRecord $run) | ConvertFrom-Json
        $record.($Nginx.BaseUri) | Should -Be 8
        $record.sha256.(Get-KeyRecordName) | Should -BeExactly (Get-Sha256Hex -Bytes $live)
    }

    It 'a signature over 4 KiB before reading it (<Case>)' -ForEach @(
        @{ Case = 'announced by its length'; Length = $true }
        @{ Case = 'without a length, at the 4097th byte'; Length = $false }
    ) {
        $manifest = New-ReleaseBytes
        $server = Start-ProgrammableServer -Routes @{
            '/launcher/manifest.json'     = @{ ContentType = 'application/json'; Body = $manifest }
            '/launcher/manifest.json.sig' = @{ Zeros = 67108864; ContentLength = $Length }
        }
        try {
            $run = Invoke-SignedCheck -Game $Game -BaseUri $server.BaseUri
            $run.Output[0].Status | Should -BeExactly 'ERROR: Patch manifest signature is larger than 4096 bytes.'
            $sig = @($server.Requests() | Where-Object Path -EQ '/launcher/manifest.json.sig')
            $sig.Count | Should -Be 1
            $sig[0].Sent | Should -BeLessThan 16777216 -Because 'the launcher stops reading at once'
        } finally {
            $server.Stop()
        }
    }
}

Describe 'A signed check accepts' {
    BeforeAll {
        $Game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'accepted-game'))
    }

    It 'a manifest signed by the recovery key pinned beside the primary' {
        $m = New-ReleaseBytes
        Set-Release $m (New-Signature $m 'recovery')
        (Invoke-SignedCheck -Game $Game).Output[0].Status | Should -BeExactly '2 file(s) require update or repair. Click APPLY UPDATES.'
    }

    It 'the same serial again, records the highest per host, and logs first use' {
        $m = New-ReleaseBytes '"serial": 7, "expires": "2099-01-01T00:00:00Z"'
        Set-Release $m (New-Signature $m)
        $run = Invoke-SignedCheck -Game $Game -Between @({}, {})
        $run.Output.Status | Should -Be (@('2 file(s) require update or repair. Click APPLY UPDATES.') * 2)
        $record = Get-Content -Raw (Get-SerialRecord $run) | ConvertFrom-Json
        # The host's highest, and the serial and digest under the key that signed it.
        @($record.PSObject.Properties.Name) | Should -Be @($Nginx.BaseUri, (Get-KeyRecordName), 'sha256')
        $record.($Nginx.BaseUri) | Should -Be 7
        $record.(Get-KeyRecordName) | Should -Be 7
        @($record.sha256.PSObject.Properties.Name) | Should -Be @(Get-KeyRecordName)
        $record.sha256.(Get-KeyRecordName) | Should -BeExactly (Get-Sha256Hex -Bytes $m)
        $log = Get-LogText $run
        $log | Should -Match ([regex]::Escape("serial: no accepted release on record (first use)"))
        $log | Should -Match ([regex]::Escape("serial: accepted 7 from $($Nginx.BaseUri)"))
        ([regex]::Matches($log, 'serial: accepted')).Count | Should -Be 1 -Because 'an equal serial changes no record'
    }

    It 'any valid release when the record cannot be read, and says so in the log' {
        $appData = [IO.Path]::Combine($TestDrive, 'damaged-appdata')
        [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($appData, 'Hollowmere'))
        [IO.File]::WriteAllText([IO.Path]::Combine($appData, 'Hollowmere', 'manifest-serials.json'), '{"https://elsewhere.example": 99, ')
        $m = New-ReleaseBytes '"serial": 3'
        Set-Release $m (New-Signature $m)
        $run = Invoke-SignedCheck -Game $Game -Environment @{ APPDATA = $appData }
        $run.Output[0].Status | Should -BeExactly '2 file(s) require update or repair. Click APPLY UPDATES.'
        Get-LogText $run | Should -Match 'serial: the record of accepted releases cannot be read, taken as first use'
        (Get-Content -Raw (Get-SerialRecord $run) | ConvertFrom-Json).($Nginx.BaseUri) | Should -Be 3
    }

    It 'a release published between the manifest and its signature request, with one fresh pair of requests' {
        $old = New-ReleaseBytes '"serial": 7' -Version '4.8.2'
        $new = New-ReleaseBytes '"serial": 8' -Version '4.8.3'
        $run = Invoke-SignedCheck -Game $Game -Between @({
                # The old manifest is served, then the publication lands: the
                # signature fetched is already the new one's.
                Set-Release $old (New-Signature $new)
                $original = ${function:Read-Signature}
                $calls = @{ Count = 0 }
                function Read-Signature {
                    $calls.Count++
                    $signature = & $original @args
                    if ($calls.Count -eq 1) { [IO.File]::WriteAllBytes($ManifestFile, $new) }
                    , $signature
                }
            })
        $run.Output[0].Status | Should -BeExactly '2 file(s) require update or repair. Click APPLY UPDATES.'
        $run.Controls['lblVersion'].Text | Should -BeLike 'GAME PATCH: 4.8.3 *'
        Get-LogText $run | Should -Match 'the manifest signature does not verify; fetching the manifest and its signature once more'
    }
}

Describe 'The release fields by the rule the publisher shares (tests/manifest-cases.json, signed rows)' {
    BeforeAll {
        # Every signed row and its signature by the primary key at an address
        # of its own, all checked in one run with no accepted release on record.
        $rows = @((Get-Content -Raw -LiteralPath ([IO.Path]::Combine((Get-RepoRoot), 'tests', 'manifest-cases.json')) |
                    ConvertFrom-Json).cases | Where-Object { $null -ne $_.signed })
        $routes = @{}
        for ($i = 0; $i -lt $rows.Count; $i++) {
            $bytes = [Text.UTF8Encoding]::new($false).GetBytes($rows[$i].manifest)
            $routes["/cases/$i.json"] = @{ ContentType = 'application/json; charset=utf-8'; Body = $bytes }
            $routes["/cases/$i.json.sig"] = @{ Body = (New-Signature $bytes) }
        }
        $server = Start-ProgrammableServer -Routes $routes
        $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'shared-signed'))
        $base = $server.BaseUri
        $count = $rows.Count
        $run = Invoke-Launcher -Path $SignedLauncher -Scenario {
            Use-PatchServer $base
            Send-Text $txtPath $game
            $statuses = New-Object System.Collections.Generic.List[string]
            for ($i = 0; $i -lt $count; $i++) {
                # Each row as on a PC that accepted nothing yet.
                [IO.File]::Delete($script:SerialFile)
                $script:ManifestUri = "$base/cases/$i.json"
                Send-Click $btnCheck
                $statuses.Add($lblStatus.Text)
            }
            , $statuses.ToArray()
        }
        $statuses = $run.Output[0]
    }

    AfterAll {
        $server.Stop()
    }

    It '<Case>: <Signed>' -ForEach @(
        $cases = @((Get-Content -Raw -LiteralPath ([IO.Path]::Combine($PSScriptRoot, '..', 'manifest-cases.json')) |
                    ConvertFrom-Json).cases | Where-Object { $null -ne $_.signed })
        for ($i = 0; $i -lt $cases.Count; $i++) { @{ Index = $i; Case = $cases[$i].case; Signed = $cases[$i].signed } }
    ) {
        if ($Signed -eq 'ok') {
            $statuses[$Index] | Should -BeExactly '1 file(s) require update or repair. Click APPLY UPDATES.'
        } else {
            $statuses[$Index] | Should -BeExactly "ERROR: $Signed"
        }
    }
}

Describe 'Requests of a signed and an unsigned launcher' {
    It 'a signed launcher asks twice for each of the pair on a mismatch, then gives up' {
        $m = New-ReleaseBytes
        $server = Start-ProgrammableServer -Routes @{
            '/launcher/manifest.json'     = @{ ContentType = 'application/json'; Body = $m }
            '/launcher/manifest.json.sig' = @{ ContentType = 'application/octet-stream'; Body = (New-Signature $m 'stranger') }
        }
        try {
            $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'mismatch-game'))
            $run = Invoke-SignedCheck -Game $game -BaseUri $server.BaseUri
            $run.Output[0].Status | Should -BeLike 'ERROR: Patch manifest signature does not match*'
            @($server.Requests() | ForEach-Object Path) | Should -Be (@('/launcher/manifest.json', '/launcher/manifest.json.sig') * 2)
            @($server.Requests() | Where-Object Path -EQ '/launcher/manifest.json.sig')[0].Headers.'Cache-Control' | Should -Be 'no-cache'
        } finally {
            $server.Stop()
        }
    }

    It 'a launcher without keys never asks for a signature and logs that updates are not signed' {
        $m = New-ReleaseBytes ''
        $server = Start-ProgrammableServer -Routes @{ '/launcher/manifest.json' = @{ ContentType = 'application/json'; Body = $m } }
        try {
            $game = New-GameFolder -Path ([IO.Path]::Combine($TestDrive, 'unsigned-game'))
            $run = Invoke-SignedCheck -Game $game -BaseUri $server.BaseUri -Path (Get-LauncherPath)
            $run.Output[0].Status | Should -BeExactly '2 file(s) require update or repair. Click APPLY UPDATES.'
            @($server.Requests() | ForEach-Object Path) | Should -Be @('/launcher/manifest.json')
            Get-LogText $run | Should -Match 'UTC  start: launcher [^\r\n]*, LAN server 192\.168\.77\.10, updates are not signed\r\n'
            [IO.File]::Exists((Get-SerialRecord $run)) | Should -BeFalse
        } finally {
            $server.Stop()
        }
    }

    It 'a stamped launcher says in its start line how many keys it pins' {
        $run = Invoke-Launcher -Path $SignedLauncher
        Get-LogText $run | Should -Match 'UTC  start: launcher [^\r\n]*, LAN server 192\.168\.77\.10, updates signed, 2 key\(s\) pinned\r\n'
    }
}
