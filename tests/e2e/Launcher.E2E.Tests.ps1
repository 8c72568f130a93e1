# The whole launcher as a player meets it: the script, stamped by the build's
# own step with the address of an nginx patch server (deploy/nginx.conf), runs
# top to bottom on the stand-in forms layer against a fixture game folder.
# Needs SSL_CERT_FILE=<test CA>/trust.pem when pwsh starts (see README.md).

BeforeAll {
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'launcher', 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'GameFixture.psm1')) -Force

    $PatchVersion = '4.8.2'
    $LanAddress = '10.48.0.7'
    $Started = [Collections.Generic.List[object]]::new()

    function New-Bytes([int]$count, [int]$seed) {
        $bytes = [byte[]]::new($count)
        [Random]::new($seed).NextBytes($bytes)
        , $bytes
    }

    # The published patch: the client stand-in and five data files, one of them large
    # enough that its download takes many blocks.
    $release = [IO.Path]::Combine($TestDrive, 'release')
    [void](New-GameFolder $release)
    $content = [ordered]@{
        'data/ok.pak'           = New-Bytes 3000 1
        'data/outdated.pak'     = New-Bytes 5000 2
        'data/damaged.pak'      = New-Bytes 7000 3
        'data/maps/duneholt.map' = New-Bytes 2000 4
        'data/big.pak'          = New-Bytes (4MB) 5
    }
    foreach ($path in $content.Keys) {
        $file = [IO.Path]::Combine($release, $path)
        [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($file))
        [IO.File]::WriteAllBytes($file, $content[$path])
    }
    $published = [IO.Path]::Combine($TestDrive, 'published')
    $entries = (Publish-PatchTree -Root $published -Tree $release -Version $PatchVersion).Entries
    $blobOf = @{}
    foreach ($e in $entries) { $blobOf[$e.path] = $e.blob }
    $nginx = Start-NginxPatchServer -Root $published

    # A copy of the script with the test server's address, made as the build makes it.
    function New-StampedLauncher([string]$folder) {
        $out = [IO.Path]::Combine($folder, 'x', 'HollowmereLauncher.ps1')
        [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($out))
        $log = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$out" "-DPUBLIC_HOST=localhost:$($nginx.Port)" `
            "-DLAN_SERVER=$LanAddress" -P ([IO.Path]::Combine($repo, 'cmake', 'stamp.cmake')) 2>&1
        if ($LASTEXITCODE -ne 0) { throw "stamp.cmake failed: $($log -join "`n")" }
        $out
    }

    # A player's game folder: the release, with some files outdated, damaged or missing.
    function New-PlayerGame([string]$path, [string[]]$outdated = @(), [string[]]$damaged = @(), [string[]]$missing = @()) {
        $root = New-GameFolder $path
        foreach ($rel in $content.Keys) {
            $file = [IO.Path]::Combine($root, $rel)
            [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($file))
            $bytes = [byte[]]$content[$rel].Clone()
            if ($rel -in $outdated) { $bytes = New-Bytes ([int]($bytes.Length / 2) + 17) 99 }
            if ($rel -in $damaged) { $bytes[$bytes.Length / 2] = $bytes[$bytes.Length / 2] -bxor 0x5A }
            [IO.File]::WriteAllBytes($file, $bytes)
        }
        foreach ($rel in $missing) {
            $file = [IO.Path]::Combine($root, $rel)
            [IO.File]::Delete($file)
            $folder = [IO.Path]::GetDirectoryName($file)
            if (@([IO.Directory]::GetFileSystemEntries($folder)).Count -eq 0) { [IO.Directory]::Delete($folder) }
        }
        $root
    }

    # Files are compared by digest: comparing megabytes element by element is slow.
    function Get-FileDigest([string]$root, [string]$rel) { Get-Sha256Hex -LiteralPath ([IO.Path]::Combine($root, $rel)) }

    # Request paths nginx has logged since line $from.
    function Get-ServedPaths([int]$from = 0) {
        if (-not [IO.File]::Exists($nginx.AccessLog)) { return @() }
        @([IO.File]::ReadAllLines($nginx.AccessLog) | Select-Object -Skip $from | ForEach-Object {
                if ($_ -match '"GET (\S+) HTTP/[\d.]+" (\d+)') { "$($Matches[2]) $($Matches[1])" }
            })
    }
    function Get-AccessLogLength { if ([IO.File]::Exists($nginx.AccessLog)) { @([IO.File]::ReadAllLines($nginx.AccessLog)).Count } else { 0 } }

    function Read-SavedSettings([string]$appData) {
        $file = [IO.Path]::Combine($appData, 'Hollowmere', 'launcher-settings.json')
        if (-not [IO.File]::Exists($file)) { return $null }
        [IO.File]::ReadAllText($file) | ConvertFrom-Json
    }

    function Get-LeftoverDownloads([string]$root) {
        @([IO.Directory]::GetFiles($root, '.hm-download-*', [IO.SearchOption]::AllDirectories))
    }
}

AfterAll {
    $Started | Wait-ClientExit
    if ($nginx) { $nginx.Stop() }
}

Describe 'First start with a Vesk48 folder beside the launcher' {
    BeforeAll {
        $place = [IO.Path]::Combine($TestDrive, 'first')
        $launcher = New-StampedLauncher $place
        $game = New-PlayerGame ([IO.Path]::Combine($place, 'Vesk48')) -outdated 'data/outdated.pak' -damaged 'data/damaged.pak' -missing 'data/maps/duneholt.map'
        $oldOutdated = Get-FileDigest $game 'data/outdated.pak'
        $oldDamaged = Get-FileDigest $game 'data/damaged.pak'
        $mark = [Guid]::NewGuid().ToString('N')
        $logFrom = Get-AccessLogLength

        $run = Invoke-Launcher -Path $launcher -Environment @{ HOLLOWMERE_CLIENT_MARK = $mark } -Scenario {
            $seen = @{ Path = $txtPath.Text; Lan = $chkLan.Checked; HostBase = $script:HostBase }
            Send-Click $btnCheck
            $seen.Check = @{ Status = $lblStatus.Text; Version = $lblVersion.Text; Update = $btnUpdate.Enabled; Plan = @($script:Planned | ForEach-Object { $_.path }) }
            Send-Click $btnUpdate
            $seen.Apply = @{ Status = $lblStatus.Text; Update = $btnUpdate.Enabled; Plan = $script:Planned.Count }
            Send-Click $btnPlay
            $seen.Closed = $window.IsClosed
            $seen.Status = $lblStatus.Text
            $seen
        }
        $seen = $run.Output[0]
        $record = Get-ClientRecord $game -WaitSeconds 10
        $Started.Add($record)
    }

    It 'fills the path box with the Vesk48 folder and talks to the stamped server' {
        $seen.Path | Should -BeExactly $game
        $seen.Lan | Should -BeFalse
        $seen.HostBase | Should -BeExactly "https://localhost:$($nginx.Port)"
    }

    It 'CHECK / REPAIR finds the missing, outdated and damaged files' {
        @($seen.Check.Plan | Sort-Object) | Should -Be @('data/damaged.pak', 'data/maps/duneholt.map', 'data/outdated.pak')
        $seen.Check.Status | Should -BeExactly '3 file(s) require update or repair. Click APPLY UPDATES.'
        $seen.Check.Version | Should -BeExactly "GAME PATCH: $PatchVersion    |    FILES TO UPDATE: 3"
        $seen.Check.Update | Should -BeTrue
    }

    It 'APPLY UPDATES installs exactly those files and keeps the replaced ones as backups' {
        $seen.Apply.Status | Should -BeExactly "Update completed. Client matches patch $PatchVersion. Ready to play."
        $seen.Apply.Plan | Should -Be 0
        $seen.Apply.Update | Should -BeFalse
        foreach ($rel in $content.Keys) {
            Get-FileDigest $game $rel | Should -Be (Get-Sha256Hex -Bytes $content[$rel]) -Because "$rel matches the release"
        }
        $batches = @([IO.Directory]::GetDirectories([IO.Path]::Combine($game, '.hollowmere-backups')))
        $batches.Count | Should -Be 1
        $backedUp = @([IO.Directory]::GetFiles($batches[0], '*', [IO.SearchOption]::AllDirectories) |
                ForEach-Object { [IO.Path]::GetRelativePath($batches[0], $_) } | Sort-Object)
        $backedUp | Should -Be @('data/damaged.pak', 'data/outdated.pak')
        Get-FileDigest $batches[0] 'data/outdated.pak' | Should -Be $oldOutdated
        Get-FileDigest $batches[0] 'data/damaged.pak' | Should -Be $oldDamaged
        Get-LeftoverDownloads $game | Should -BeNullOrEmpty

        # The manifest once, then each planned file by its digest, and nothing else.
        $served = Get-ServedPaths $logFrom
        $served[0] | Should -Be '200 /launcher/manifest.json'
        @($served | Select-Object -Skip 1 | Sort-Object) | Should -Be @(
            @('data/damaged.pak', 'data/maps/duneholt.map', 'data/outdated.pak') | ForEach-Object { "200 /launcher/files/$($blobOf[$_])" } | Sort-Object)
    }

    It 'PLAY starts the client with the public server''s address and closes the window' {
        $record | Should -Not -BeNullOrEmpty
        $record.Arguments | Should -Be @('-ip:127.0.0.1', '-port:2106', '-loginex', '-st', '-webshopevent:2')
        $record.WorkingDirectory | Should -BeExactly $game
        $record.Marker | Should -BeExactly $mark
        $seen.Status | Should -BeExactly "Game started (PID $($record.Pid)). Have fun in Duneholt!"
        $seen.Closed | Should -BeTrue
        $run.Window.ClosedBy | Should -Be 'close'
        $run.MessageBoxes | Should -BeNullOrEmpty
    }

    It 'remembers the folder and the LAN choice' {
        $saved = Read-SavedSettings $run.AppData
        $saved.gamePath | Should -BeExactly $game
        $saved.lanMode | Should -BeFalse
    }
}

Describe 'A close request during a download' {
    BeforeAll {
        $place = [IO.Path]::Combine($TestDrive, 'cancel')
        $launcher = New-StampedLauncher $place
        $game = New-PlayerGame ([IO.Path]::Combine($place, 'Games', 'VESK')) -outdated 'data/big.pak', 'data/outdated.pak'
        $oldBig = Get-FileDigest $game 'data/big.pak'
        $oldOutdated = Get-FileDigest $game 'data/outdated.pak'
        $logFrom = Get-AccessLogLength

        $run = Invoke-Launcher -Path $launcher -Scenario {
            $seen = @{}
            Add-FolderAnswer $game
            Send-Click $btnBrowse
            Send-Click $btnCheck
            $seen.Plan = @($script:Planned | ForEach-Object { $_.path })
            $seen.Mark = Get-BenchSequence
            # The close request comes once big.pak's bytes arrive. At a fixed pump it could
            # come while big.pak's connection was still being set up (the small file's reads
            # pump too), and nginx never saw its request.
            $state = @{ Form = $window; Temp = Get-DownloadTemp $blobOf['data/big.pak'] ([IO.Path]::Combine($game, 'data', 'big.pak')) }
            $state.Watch = {
                if ([IO.File]::Exists($state.Temp) -and (New-Object IO.FileInfo $state.Temp).Length -gt 0) {
                    [void][FormsBench.Bench]::ScheduleCloseRequest(1, $state.Form)
                } else {
                    [void][FormsBench.Bench]::ScheduleScript(1, $state.Watch)
                }
            }.GetNewClosure()
            [void][FormsBench.Bench]::ScheduleScript(1, $state.Watch)
            Send-Click $btnUpdate
            $seen.After = @{ Open = -not $window.IsClosed; Status = $lblStatus.Text; Plan = $script:Planned.Count; Update = $btnUpdate.Enabled }
            $seen.SecondClose = Send-CloseRequest -PassThru
            $seen
        }
        $seen = $run.Output[0]
        $cancelText = 'Update canceled. You may resume by clicking Check / Repair.'
        # nginx logs a canceled request once it sees the connection close, a moment
        # after the run ends: wait for it, or it lands in the next test's lines.
        $bigLine = "200 /launcher/files/$($blobOf['data/big.pak'])"
        $deadline = [DateTime]::UtcNow.AddSeconds(10)
        while ((Get-ServedPaths $logFrom) -notcontains $bigLine -and [DateTime]::UtcNow -lt $deadline) { Start-Sleep -Milliseconds 50 }
    }

    It 'keeps the window open, says the cancel is on its way, and closes on a second request' {
        $seen.Plan | Should -Be @('data/big.pak', 'data/outdated.pak')
        $seen.After.Open | Should -BeTrue
        $events = @($run.Journal | Where-Object { $_.Seq -gt $seen.Mark } | Where-Object {
                ($_.Name -eq 'Form' -and $_.Member -in 'CloseRequest', 'CloseRefused', 'Closed') -or ($_.Name -eq 'lblStatus' -and $_.Member -eq 'Text') })
        @($events | ForEach-Object { if ($_.Member -eq 'Text') { $_.Value } else { $_.Member } }) | Should -Be @(
            'Downloading 1 / 2: data/big.pak (0.0 of 4.0 MB)'
            'CloseRequest'
            'Cancel requested; finishing the current safe operation...'
            'CloseRefused'
            "ERROR: $cancelText"
            'CloseRequest'
            'Closed'
        )
    }

    It 'stops the download at its next block and installs nothing' {
        $refused = $run.Journal | Where-Object { $_.Member -eq 'CloseRefused' } | Select-Object -First 1
        $box = $run.MessageBoxes[0]
        $before = @($run.Journal | Where-Object { $_.Name -eq 'progress' -and $_.Member -eq 'Value' -and $_.Seq -gt $seen.Mark -and $_.Seq -lt $refused.Seq })
        $after = @($run.Journal | Where-Object { $_.Name -eq 'progress' -and $_.Member -eq 'Value' -and $_.Seq -gt $refused.Seq -and $_.Seq -lt $box.Seq })
        $before.Count | Should -BeGreaterThan 0 -Because 'the download was under way'
        $before[-1].Value | Should -BeLessThan 1000
        $after | Should -BeNullOrEmpty -Because 'no block is written after the cancel'

        Get-FileDigest $game 'data/big.pak' | Should -Be $oldBig
        Get-FileDigest $game 'data/outdated.pak' | Should -Be $oldOutdated
        # What was received stays beside its target, to be continued.
        $left = @(Get-LeftoverDownloads $game)
        $left.Count | Should -BeGreaterThan 0
        foreach ($l in $left) { [IO.Path]::GetFileName($l) | Should -Match '^\.hm-download-[0-9a-f]{32}\.tmp$' }
        [IO.Directory]::Exists([IO.Path]::Combine($game, '.hollowmere-backups')) | Should -BeFalse
        $seen.After.Plan | Should -Be 2
        $seen.After.Update | Should -BeTrue
        # The second file may have been in flight too (up to four are), each asked for once.
        $served = @(Get-ServedPaths $logFrom | Where-Object { $_ -like '*/launcher/files/*' } | ForEach-Object { $_.Split(' ')[1] })
        $served | Should -Contain "/launcher/files/$($blobOf['data/big.pak'])"
        @($served | Sort-Object -Unique).Count | Should -Be $served.Count
        foreach ($p in $served) { $p | Should -BeIn @("/launcher/files/$($blobOf['data/big.pak'])", "/launcher/files/$($blobOf['data/outdated.pak'])") }
    }

    It 'shows the cancel message in the warning box before the window can close' {
        $run.MessageBoxes.Count | Should -Be 1
        $run.MessageBoxes[0].Text | Should -BeExactly (Get-FailureBoxText $cancelText $run)
        $run.MessageBoxes[0].Caption | Should -BeExactly 'Hollowmere Launcher'
        $run.MessageBoxes[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Warning)
        $seen.After.Status | Should -BeExactly "ERROR: $cancelText"
        $second = $run.Journal | Where-Object { $_.Member -eq 'CloseRequest' } | Select-Object -Last 1
        $run.MessageBoxes[0].Seq | Should -BeLessThan $second.Seq
        $seen.SecondClose | Should -BeTrue
        $run.Window.ClosedBy | Should -Be 'close'
        Get-ClientRecord $game | Should -BeNullOrEmpty
    }
}

Describe 'A returning player who plays on the LAN' {
    BeforeAll {
        $place = [IO.Path]::Combine($TestDrive, 'lan')
        $launcher = New-StampedLauncher $place
        $game = New-PlayerGame ([IO.Path]::Combine($place, 'VESK 4.8'))
        $appData = [IO.Path]::Combine($place, 'appdata')
        [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($appData, 'Hollowmere'))
        # As an earlier run on Windows PowerShell 5.1 left it.
        [IO.File]::WriteAllText([IO.Path]::Combine($appData, 'Hollowmere', 'launcher-settings.json'),
            "{`r`n    `"gamePath`":  $(ConvertTo-Json $game),`r`n    `"lanMode`":  false,`r`n    `"saved`":  `"2024-05-01T10:00:00.0000000Z`"`r`n}`r`n",
            [Text.UTF8Encoding]::new($true))
        $logFrom = Get-AccessLogLength

        $run = Invoke-Launcher -Path $launcher -Environment @{ APPDATA = $appData } -Scenario {
            $seen = @{ Path = $txtPath.Text }
            # The check's first status line pumps messages: PLAY is clicked there.
            Register-PumpEvent 1 -Click $btnPlay
            Send-Click $btnCheck
            $seen.Check = @{ Status = $lblStatus.Text; Version = $lblVersion.Text }
            $seen.ClientAfterCheck = [IO.File]::Exists([IO.Path]::Combine($game, 'bin64', 'vesk-run.txt'))
            Send-Click $chkLan
            Send-Click $btnPlay
            $seen.Closed = $window.IsClosed
            $seen
        }
        $seen = $run.Output[0]
        $record = Get-ClientRecord $game -WaitSeconds 10
        $Started.Add($record)
    }

    It 'ignores PLAY while the check pumps messages, and the check completes' {
        $seen.Path | Should -BeExactly $game
        @($run.Journal | Where-Object { $_.Name -eq 'btnPlay' -and $_.Kind -eq 'Event' } | ForEach-Object { $_.Member }) |
            Should -Be @('ClickIgnored', 'Click', 'ClickDone')
        $seen.ClientAfterCheck | Should -BeFalse
        $seen.Check.Status | Should -BeExactly "VESK client is up to date for published patch $PatchVersion."
        $seen.Check.Version | Should -BeExactly "GAME PATCH: $PatchVersion    |    FILES TO UPDATE: 0"
        $run.MessageBoxes | Should -BeNullOrEmpty
        # The LAN choice is for the game server only; the patch still comes from the public host.
        Get-ServedPaths $logFrom | Should -Be @('200 /launcher/manifest.json')
    }

    It 'starts the client with the LAN address and remembers the LAN choice' {
        $record | Should -Not -BeNullOrEmpty
        $record.Arguments | Should -Be @("-ip:$LanAddress", '-port:2106', '-loginex', '-st', '-webshopevent:2')
        $record.WorkingDirectory | Should -BeExactly $game
        $seen.Closed | Should -BeTrue
        $saved = Read-SavedSettings $appData
        $saved.gamePath | Should -BeExactly $game
        $saved.lanMode | Should -BeTrue
    }
}
