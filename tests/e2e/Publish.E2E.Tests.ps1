# The operator's road to a player's folder: hollowmere-publish writes a store,
# nginx serves it with deploy/nginx.conf, and the launcher script (stamped for
# that server by the build's own step) checks and updates a game folder from
# it, on the stand-in forms layer. Two publications into the same store, then
# one the tool must refuse.
# Needs SSL_CERT_FILE=<test CA>/trust.pem when pwsh starts (tests/servers/README.md)
# and a built tool (scripts/build).

BeforeAll {
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'launcher', 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'publish', 'PublishTool.psm1')) -Force

    function New-Bytes([int]$count, [int]$seed) {
        $bytes = [byte[]]::new($count)
        [Random]::new($seed).NextBytes($bytes)
        , $bytes
    }
    function Get-Utf8([string]$text) { , [Text.Encoding]::UTF8.GetBytes($text) }
    # The launcher plans in manifest order but installs the client file last,
    # so that a folder holding it holds every other file too.
    function Get-ClientLast([string[]]$paths) {
        @($paths | Where-Object { $_ -cne 'bin64/vesk.bin' }) + @($paths | Where-Object { $_ -ceq 'bin64/vesk.bin' })
    }

    # Trees compare as text by digest, so a failure shows which files differ.
    # Equal SHA-256 is taken as equal bytes.
    function Format-Tree($digests) { ($digests.GetEnumerator() | ForEach-Object { "$($_.Key) $($_.Value)" }) -join "`n" }

    function Read-StoreManifest([string]$store) {
        Get-Content -Raw -LiteralPath ([IO.Path]::Combine($store, 'launcher', 'manifest.json')) | ConvertFrom-Json
    }
    function Get-StoreBlobs([string]$store) {
        @([IO.Directory]::GetFiles([IO.Path]::Combine($store, 'launcher', 'files')) |
            ForEach-Object { [IO.Path]::GetFileName($_) } | Sort-Object -CaseSensitive)
    }
    function Get-BackupBatches([string]$root) {
        $backups = [IO.Path]::Combine($root, '.hollowmere-backups')
        if (-not [IO.Directory]::Exists($backups)) { return @() }
        @([IO.Directory]::GetDirectories($backups) | ForEach-Object { [IO.Path]::GetFileName($_) })
    }

    # CHECK, APPLY, CHECK in one window, as a player clicks them; each step
    # reports the status line and the plan as they were when it ended.
    function Invoke-PlayerUpdate([string]$launcher, [string]$gameRoot, [switch]$CheckOnly) {
        $run = Invoke-Launcher -Path $launcher -Scenario {
            $snap = {
                param($step)
                # A hashtable: the bench hands back base objects, and a custom object's members would be lost.
                @{
                    Step = $step; Status = $lblStatus.Text; Version = $lblVersion.Text
                    Plan = @($script:Planned | ForEach-Object { $_.path }); UpdateEnabled = $btnUpdate.Enabled
                }
            }
            Send-Text $txtPath $gameRoot
            Send-Click $btnCheck
            & $snap 'check'
            if (-not $CheckOnly) {
                Send-Click $btnUpdate
                & $snap 'apply'
                Send-Click $btnCheck
                & $snap 'recheck'
            }
        }
        $steps = @{}
        foreach ($o in $run.Output) { $steps[$o.Step] = $o }
        $steps['boxes'] = @($run.MessageBoxes)
        $steps['appdata'] = $run.AppData
        $steps
    }

    # Not TestDrive: Pester removes what a Context adds to it when the Context
    # ends, and the store and the player's folder live through all three.
    $work = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-publish-e2e-' + [Guid]::NewGuid().ToString('N'))
    $store = [IO.Path]::Combine($work, 'store')
    $release = [IO.Path]::Combine($work, 'release')
    $player = [IO.Path]::Combine($work, 'player', 'Vesk 4.8')

    # Version A: nested folders, an empty file, a file spanning many download
    # blocks, two files with one content, and a name outside ASCII (with a
    # character beyond the BMP, two UTF-16 units).
    $NonAscii = "Grüße/ハーバー地図-$([char]::ConvertFromUtf32(0x1D519)).txt"
    $common = New-Bytes 200000 3
    $filesA = [ordered]@{
        'bin64/vesk.bin'                = New-Bytes 40000 1
        'bin64/shaders.cache'           = New-Bytes (1536KB) 2
        'data/common.pak'               = $common
        'data/common-copy.pak'          = $common
        'data/maps/duneholt/harbor.map' = New-Bytes 65536 4
        'data/empty.flag'               = [byte[]]::new(0)
        $NonAscii                       = Get-Utf8 'Hafenkarte, Fassung A'
    }
    Write-GameFiles -Root $release -Files $filesA
    $publishA = Invoke-Publisher build --version '4.8.1' $release $store
    $manifestA = Read-StoreManifest $store
    $blobsA = Get-StoreBlobs $store

    $nginx = Start-NginxPatchServer -Root $store
    # A copy of the script with the test server's address, made as the build makes it.
    $launcher = [IO.Path]::Combine($work, 'launcher', 'HollowmereLauncher.ps1')
    [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($launcher))
    $log = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$launcher" "-DPUBLIC_HOST=localhost:$($nginx.Port)" `
        '-DLAN_SERVER=10.48.0.7' -P ([IO.Path]::Combine($repo, 'cmake', 'stamp.cmake')) 2>&1
    if ($LASTEXITCODE -ne 0) { throw "stamp.cmake failed: $($log -join "`n")" }

    # The player's folder holds nothing but an older client.
    $outdatedClient = New-Bytes 38000 77
    Write-GameFiles -Root $player -Files @{ 'bin64/vesk.bin' = $outdatedClient }
    $updateA = Invoke-PlayerUpdate $launcher $player
    $batchesA = @(Get-BackupBatches $player)
    $installedA = Get-TreeDigests $player -Skip '.hollowmere-backups'
}

AfterAll {
    if ($signedNginx) { $signedNginx.Stop() }
    if ($nginx) { $nginx.Stop() }
    if ($work) { Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue }
}

Describe 'Publishing with hollowmere-publish, serving with nginx, updating with the launcher' {

    Context 'version A into a folder that holds only an outdated client' {

        It 'publishes every file of the game folder, one blob per distinct content' {
            $publishA.ExitCode | Should -Be 0 -Because $publishA.StdErr
            @($manifestA.files.path | Sort-Object -CaseSensitive) -join "`n" |
                Should -BeExactly (@($filesA.Keys | Sort-Object -CaseSensitive) -join "`n")
            $distinct = @($filesA.Values | ForEach-Object { (Get-Sha256Hex -Bytes $_) + '.bin' } | Sort-Object -CaseSensitive -Unique)
            $blobsA -join "`n" | Should -BeExactly ($distinct -join "`n")
        }

        It 'CHECK plans every file of the manifest, in manifest order with the client file last' {
            $updateA.boxes.Count | Should -Be 0 -Because "$($updateA.boxes.Text)"
            $updateA.check.Status | Should -BeExactly "$($filesA.Count) file(s) require update or repair. Click APPLY UPDATES."
            $updateA.check.Version | Should -BeExactly "GAME PATCH: 4.8.1    |    FILES TO UPDATE: $($filesA.Count)"
            $updateA.check.Plan -join "`n" | Should -BeExactly ((Get-ClientLast $manifestA.files.path) -join "`n")
            $updateA.check.UpdateEnabled | Should -BeTrue
        }

        It 'APPLY installs every file byte for byte and keeps the outdated client as a backup' {
            $updateA.apply.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.1. Ready to play.'
            Format-Tree $installedA | Should -BeExactly (Format-Tree (Get-TreeDigests $release))
            $batchesA.Count | Should -Be 1
            $backup = [IO.Path]::Combine($player, '.hollowmere-backups', $batchesA[0])
            Format-Tree (Get-TreeDigests $backup) |
                Should -BeExactly "bin64/vesk.bin $(Get-Sha256Hex -Bytes $outdatedClient)"
        }

        It 'a second CHECK finds the client up to date' {
            $updateA.recheck.Status | Should -BeExactly 'VESK client is up to date for published patch 4.8.1.'
            $updateA.recheck.Plan.Count | Should -Be 0
            $updateA.recheck.UpdateEnabled | Should -BeFalse
        }
    }

    Context 'version B published into the same store' {

        BeforeAll {
            # Changed: the client (new length), a map (same length, one byte
            # differs, so only the digest tells) and the non-ASCII file.
            # Added: a file in a new folder and an empty file whose blob exists.
            # Unchanged: the rest.
            $harborB = [byte[]]$filesA['data/maps/duneholt/harbor.map'].Clone()
            $harborB[40000] = $harborB[40000] -bxor 0x5A
            $changed = [ordered]@{
                'bin64/vesk.bin'                = New-Bytes 41000 11
                'data/maps/duneholt/harbor.map' = $harborB
                $NonAscii                       = Get-Utf8 'Hafenkarte, Fassung B — mit Docks'
            }
            $added = [ordered]@{
                'data/maps/greyharbor/docks.map' = New-Bytes 30000 12
                'data/added-empty.flag'          = [byte[]]::new(0)
            }
            Write-GameFiles -Root $release -Files $changed
            Write-GameFiles -Root $release -Files $added
            $expectedPlan = @($changed.Keys) + @($added.Keys)

            $publishB = Invoke-Publisher build --version '4.8.2 β' $release $store
            $manifestB = Read-StoreManifest $store
            $blobsB = Get-StoreBlobs $store

            $updateB = Invoke-PlayerUpdate $launcher $player
            $batchB = @(Get-BackupBatches $player | Where-Object { $_ -notin $batchesA })
            $installedB = Get-TreeDigests $player -Skip '.hollowmere-backups'
            $verify = Invoke-Publisher verify $store
        }

        It 'adds the new blobs and keeps those of version A for players still fetching it' {
            $publishB.ExitCode | Should -Be 0 -Because $publishB.StdErr
            $manifestB.version | Should -BeExactly '4.8.2 β'
            foreach ($blob in $blobsA) { $blobsB | Should -Contain $blob }
            foreach ($blob in $manifestB.files.blob) { $blobsB | Should -Contain $blob }
        }

        It 'CHECK plans exactly the changed and added files, in manifest order with the client file last' {
            $updateB.boxes.Count | Should -Be 0 -Because "$($updateB.boxes.Text)"
            $updateB.check.Version | Should -BeExactly "GAME PATCH: 4.8.2 β    |    FILES TO UPDATE: $($expectedPlan.Count)"
            $inManifestOrder = @($manifestB.files.path | Where-Object { $_ -cin $expectedPlan })
            $inManifestOrder.Count | Should -Be $expectedPlan.Count
            $updateB.check.Plan -join "`n" | Should -BeExactly ((Get-ClientLast $inManifestOrder) -join "`n")
        }

        It 'APPLY installs version B and keeps the A versions of the changed files, byte for byte' {
            $updateB.apply.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.2 β. Ready to play.'
            Format-Tree $installedB | Should -BeExactly (Format-Tree (Get-TreeDigests $release))
            $batchB.Count | Should -Be 1
            $backup = Get-TreeDigests ([IO.Path]::Combine($player, '.hollowmere-backups', $batchB[0]))
            $expected = [Collections.Generic.SortedDictionary[string, string]]::new([StringComparer]::Ordinal)
            foreach ($rel in $changed.Keys) {
                $expected[$rel] = Get-Sha256Hex -Bytes $filesA[$rel]
            }
            Format-Tree $backup | Should -BeExactly (Format-Tree $expected)
            $updateB.recheck.Status | Should -BeExactly 'VESK client is up to date for published patch 4.8.2 β.'
        }

        It 'verify accepts the store afterwards' {
            $verify.ExitCode | Should -Be 0 -Because $verify.StdErr
            $verify.StdErr | Should -BeNullOrEmpty
        }
    }

    Context 'a game folder with two names that differ only in letter case' {

        BeforeAll {
            # On Windows both names are one file: the launcher refuses such a
            # manifest, so the tool must not publish it, even into a live store.
            $storeBefore = Format-Tree (Get-TreeDigests $store)
            $refused = [IO.Path]::Combine($work, 'refused')
            # A hash literal folds case: this table must not.
            $refusedFiles = [Collections.Specialized.OrderedDictionary]::new([StringComparer]::Ordinal)
            $refusedFiles['bin64/vesk.bin'] = New-Bytes 42000 21
            $refusedFiles['data/common.pak'] = $common
            $refusedFiles['data/Common.pak'] = New-Bytes 1000 22
            $refusedFiles['data/new-map.map'] = New-Bytes 5000 23
            Write-GameFiles -Root $refused -Files $refusedFiles
            $publishC = Invoke-Publisher build --version '4.8.3' $refused $store
            $storeAfter = Format-Tree (Get-TreeDigests $store)
            $checkC = Invoke-PlayerUpdate $launcher $player -CheckOnly
        }

        It 'exits 1, names the file and the rule, and writes nothing (no blob, no manifest)' {
            $publishC.ExitCode | Should -Be 1
            $publishC.StdErr | Should -Match '(?m)^hollowmere-publish: refused: data/[Cc]ommon\.pak: case-duplicate: '
            $publishC.StdOut | Should -BeNullOrEmpty
            $storeAfter | Should -BeExactly $storeBefore
        }

        It 'the launcher keeps getting version B' {
            $checkC.boxes.Count | Should -Be 0 -Because "$($checkC.boxes.Text)"
            $checkC.check.Status | Should -BeExactly 'VESK client is up to date for published patch 4.8.2 β.'
        }
    }

    Context 'a release signed as it is published, served by nginx to a launcher that pins the key' {

        BeforeAll {
            $vectors = [IO.Path]::Combine($repo, 'tests', 'signing')
            $signedStore = [IO.Path]::Combine($work, 'signed-store')
            $publishSigned = Invoke-Publisher build --version '5.0' --sign-key ([IO.Path]::Combine($vectors, 'primary.key.pem')) $release $signedStore
            $signedManifestFile = [IO.Path]::Combine($signedStore, 'launcher', 'manifest.json')
            $openssl = Invoke-Program -File 'openssl' -Arguments @('dgst', '-sha256', '-verify', [IO.Path]::Combine($vectors, 'primary.pub.pem'),
                '-signature', "$signedManifestFile.sig", $signedManifestFile)

            $signedNginx = Start-NginxPatchServer -Root $signedStore
            # The build's stamping step with the primary and the recovery key.
            $signedLauncher = [IO.Path]::Combine($work, 'signed-launcher', 'HollowmereLauncher.ps1')
            [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($signedLauncher))
            $keys = @('primary', 'recovery' | ForEach-Object { [IO.Path]::Combine($vectors, "$_.pub.pem") }) -join ';'
            $log = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$signedLauncher" "-DPUBLIC_HOST=localhost:$($signedNginx.Port)" `
                '-DLAN_SERVER=10.48.0.7' "-DMANIFEST_KEYS=$keys" -P ([IO.Path]::Combine($repo, 'cmake', 'stamp.cmake')) 2>&1
            if ($LASTEXITCODE -ne 0) { throw "stamp.cmake failed: $($log -join "`n")" }

            $signedPlayer = [IO.Path]::Combine($work, 'signed-player')
            Write-GameFiles -Root $signedPlayer -Files @{ 'bin64/vesk.bin' = $outdatedClient }
            $updateSigned = Invoke-PlayerUpdate $signedLauncher $signedPlayer
        }

        It 'openssl verifies the signature build wrote, and the pinning launcher checks, installs and records that release' {
            $publishSigned.ExitCode | Should -Be 0 -Because $publishSigned.StdErr
            $publishSigned.StdOut | Should -Match '; serial 1, signed\r?\n'
            $openssl.ExitCode | Should -Be 0 -Because $openssl.StdErr
            $openssl.StdOut | Should -BeExactly "Verified OK`n"

            $files = @((Read-StoreManifest $signedStore).files.path)
            $updateSigned.boxes.Count | Should -Be 0 -Because "$($updateSigned.boxes.Text)"
            $updateSigned.check.Status | Should -BeExactly "$($files.Count) file(s) require update or repair. Click APPLY UPDATES."
            $updateSigned.apply.Status | Should -BeExactly 'Update completed. Client matches patch 5.0. Ready to play.'
            Format-Tree (Get-TreeDigests $signedPlayer -Skip '.hollowmere-backups') | Should -BeExactly (Format-Tree (Get-TreeDigests $release))
            $updateSigned.recheck.Status | Should -BeExactly 'VESK client is up to date for published patch 5.0.'
            $hollowmere = [IO.Path]::Combine($updateSigned.appdata, 'Hollowmere')
            [IO.File]::ReadAllText([IO.Path]::Combine($hollowmere, 'launcher.log')) | Should -Match 'updates signed, 2 key\(s\) pinned'
            (Get-Content -Raw ([IO.Path]::Combine($hollowmere, 'manifest-serials.json')) | ConvertFrom-Json).($signedNginx.BaseUri) | Should -Be 1
        }
    }
}
