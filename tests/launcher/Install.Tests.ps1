# Installing the game into a folder without it: what CHECK / REPAIR says for
# each state the folder can be in, what INSTALL then does, the checks made
# before the first byte, the confirmation box, a cancel and its resume, and
# the client file put in place last in every plan. Run with SSL_CERT_FILE
# pointing at the test CA (see tests/servers).

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $programmable = Start-ProgrammableServer -Routes @{ '*' = @{ Status = 404 } }
    $stateName = '.hollowmere-install.json'
    $client = 'bin64/vesk.bin'

    # The release: the client first in the manifest, as a publisher may list it.
    $files = [ordered]@{ 'bin64/vesk.bin' = [byte[]](Get-StandInBytes); 'data/a.pak' = 3000; 'data/maps/b.map' = 5000; 'data/c.pak' = 700000 }
    $tree = Publish-PatchTree -Root ([IO.Path]::Combine($TestDrive, 'published')) -Files $files -Version '4.8.2'
    $treeBytes = [long]0
    foreach ($e in $tree.Entries) { $treeBytes += $e.size }

    function Format-MB([long]$Bytes) { ($Bytes / 1MB).ToString('N1', [Globalization.CultureInfo]::InvariantCulture) + ' MB' }

    # What the window shows, read inside a scenario.
    function Get-WindowState {
        @{
            Status = $lblStatus.Text; Version = $lblVersion.Text; Button = $btnUpdate.Text; Update = $btnUpdate.Enabled
            Path = $txtPath.Text; Planned = @($script:Planned | ForEach-Object path); Installing = $script:Installing
        }
    }

    # A folder in TestDrive, unique to one test.
    function New-Place([string]$Name) { [IO.Path]::Combine($TestDrive, $Name + '-' + [Guid]::NewGuid().ToString('N').Substring(0, 8)) }

    # Every file below a folder, relative, '/' between segments.
    function Get-Tree([string]$Root) {
        if (-not [IO.Directory]::Exists($Root)) { return @() }
        @([IO.Directory]::GetFileSystemEntries($Root, '*', [IO.SearchOption]::AllDirectories) |
            ForEach-Object { [IO.Path]::GetRelativePath($Root, $_).Replace('\', '/') } | Sort-Object)
    }

    function Assert-Installed([string]$Game) {
        foreach ($e in $tree.Entries) { Get-Sha256Hex -LiteralPath (Get-GameFile $Game $e.path) | Should -BeExactly $e.sha256 -Because $e.path }
        [IO.File]::Exists([IO.Path]::Combine($Game, $stateName)) | Should -BeFalse -Because 'a finished install is no longer marked unfinished'
        Get-DownloadLeftover $Game | Should -BeNullOrEmpty
    }

    # CHECK / REPAIR, then INSTALL answered -Answer, in one launcher run. A
    # check that hashes anything fails the run when -NoHash is set.
    function Invoke-Install {
        param([string]$Box, [string]$Answer = 'Yes', [hashtable]$Environment = @{}, [switch]$NoHash, [scriptblock]$Between = {})
        Invoke-Launcher -Environment $Environment -AllowLeftovers -Scenario {
            Use-PatchServer $programmable.BaseUri
            Send-Text $txtPath $Box
            if ($NoHash) { function Start-Hash { throw "CHECK hashed $($args[0])" } }
            Send-Click $btnCheck
            $checked = Get-WindowState
            $checked.Tree = (Get-Tree $Box) -join '|'
            . $Between
            if ($NoHash) { Remove-Item Function:\Start-Hash }
            $mark = Get-BenchSequence
            if ($checked.Update) {
                Add-MessageBoxAnswer -Result $Answer
                Send-Click $btnUpdate
            }
            @{ Checked = $checked; Mark = $mark; After = (Get-WindowState) }
        }
    }
}

AfterAll {
    Stop-AllTestServers
}

Describe 'CHECK and INSTALL for a folder that is <Case>' -ForEach @(
    @{ Case = 'missing'; Make = { param($p) }; Check = 'install'; Install = 'installed' }
    @{ Case = 'empty'; Make = { param($p) [void][IO.Directory]::CreateDirectory($p) }; Check = 'install'; Install = 'installed' }
    @{ Case = 'holding only the launcher and Explorer''s files'; Make = { param($p)
            [void][IO.Directory]::CreateDirectory($p)
            [IO.File]::WriteAllText([IO.Path]::Combine($p, 'HollowmereLauncher.exe'), 'MZ')
            [IO.File]::WriteAllText([IO.Path]::Combine($p, 'desktop.ini'), '[.ShellClassInfo]') }; Check = 'install'; Install = 'installed' }
    @{ Case = 'an unfinished install of ours'; Make = { param($p)
            [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($p, 'data'))
            [IO.File]::WriteAllText([IO.Path]::Combine($p, '.hollowmere-install.json'), '{}')
            [IO.File]::WriteAllBytes([IO.Path]::Combine($p, 'data', 'a.pak'), [byte[]]$tree.Entries[1].Bytes) }; Check = 'resume'; Install = 'installed' }
    @{ Case = 'other files'; Make = { param($p)
            [void][IO.Directory]::CreateDirectory($p)
            [IO.File]::WriteAllText([IO.Path]::Combine($p, 'holiday.jpg'), 'photo') }; Check = 'foreign'; Install = 'none' }
    @{ Case = 'installed'; Make = { param($p) [void](New-GameFolder -Path $p -Files ([ordered]@{ 'data/a.pak' = 'old' })) }; Check = 'update'; Install = 'updated' }
    @{ Case = 'a file'; Make = { param($p) [IO.File]::WriteAllText($p, 'not a folder') }; Check = 'is a file, not a folder'; Install = 'none' }
    @{ Case = 'a link to an empty folder'; Make = { param($p)
            [void][IO.Directory]::CreateDirectory("$p-target")
            [void][IO.Directory]::CreateSymbolicLink($p, "$p-target") }; Check = 'is a link or junction'; Install = 'none' }
    @{ Case = 'under Program Files'; UnderProgramFiles = $true; Make = { param($p) }; Check = 'where Windows lets only administrators'; Install = 'none' }
    @{ Case = 'on a volume that cannot be written'; ReadOnly = $true; Make = { param($p) }; Check = 'install'; Install = 'cannot write' }
) {
    BeforeAll {
        $place = New-Place 'state'
        $programsFolder = [IO.Path]::Combine($TestDrive, 'Program Files')
        $environment = @{ LOCALAPPDATA = [IO.Path]::Combine($TestDrive, 'local'); ProgramFiles = $programsFolder }
        $box = if ($UnderProgramFiles) { [IO.Path]::Combine($programsFolder, 'Hollowmere', 'Vesk48') }
            elseif ($ReadOnly) { [IO.Path]::Combine($place, 'Vesk48') }
            else { $place }
        if ($ReadOnly) {
            Mount-TestVolume $place 1MB
            & mount -o remount,ro $place
        }
        try {
            & $Make $box
            $before = (Get-Tree $box) -join '|'
            $programmable.SetRoutes((New-TreeRoutes $tree))
            $skip = @($programmable.Requests()).Count
            $run = Invoke-Install -Box $box -Environment $environment -NoHash:($Check -eq 'install')
            $out = $run.Output[0]
            $asked = @($programmable.Requests() | Select-Object -Skip $skip | ForEach-Object Path)
            $after = (Get-Tree $box) -join '|'
        } finally {
            if ($ReadOnly) { Dismount-TestVolume $place }
        }
    }

    It 'CHECK says what it takes (<Check>)' {
        $checked = $out.Checked
        switch ($Check) {
            'install' {
                $checked.Status | Should -Match ('^The game is not installed here: 4 files, ' + [regex]::Escape((Format-MB $treeBytes)) + ' to download; [0-9.,]+ (MB|GB) free on .+\. Click INSTALL\.$')
                $checked.Version | Should -BeExactly "GAME PATCH: 4.8.2    |    NOT INSTALLED: 4 FILES, $(Format-MB $treeBytes)"
                $checked.Button | Should -BeExactly 'INSTALL'
                $checked.Planned | Should -Be @('data/a.pak', 'data/maps/b.map', 'data/c.pak', $client)
            }
            'resume' {
                $left = $treeBytes - $tree.Entries[1].size
                $checked.Status | Should -Match ('^The installation here is unfinished: 3 files, ' + [regex]::Escape((Format-MB $left)) + ' left to download; .+ free on .+\. Click INSTALL to continue\.$')
                $checked.Version | Should -BeExactly "GAME PATCH: 4.8.2    |    INSTALL INCOMPLETE: 3 FILES, $(Format-MB $left) LEFT"
                $checked.Button | Should -BeExactly 'INSTALL'
                $checked.Planned | Should -Be @('data/maps/b.map', 'data/c.pak', $client)
            }
            'foreign' {
                $proposed = [IO.Path]::Combine($box, 'Vesk48')
                $checked.Status | Should -BeExactly ("ERROR: $box holds other files and no VESK game (bin64\vesk.bin), so the launcher will not install into it. " +
                    "Proposed instead: $proposed, now in the box; click CHECK / REPAIR to check it. If your game is elsewhere, choose its folder.")
                $checked.Path | Should -BeExactly $proposed
                $checked.Update | Should -BeFalse
            }
            'update' {
                # The folder's client is the release's.
                $checked.Status | Should -BeExactly '3 file(s) require update or repair. Click APPLY UPDATES.'
                $checked.Button | Should -BeExactly 'APPLY UPDATES'
                $checked.Planned | Should -Be @('data/a.pak', 'data/maps/b.map', 'data/c.pak')
            }
            default {
                $checked.Status | Should -Match ('^ERROR: ' + [regex]::Escape($box) + ' .*' + [regex]::Escape($Check))
                $checked.Update | Should -BeFalse
                $checked.Button | Should -BeExactly 'APPLY UPDATES'
            }
        }
    }

    It 'CHECK creates nothing, and only a game folder''s settings are saved' {
        $out.Checked.Tree | Should -BeExactly $before
        $saved = [IO.File]::Exists([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher-settings.json'))
        if ($Install -in 'installed', 'updated') { $saved | Should -BeTrue } else { $saved | Should -BeFalse }
    }

    It 'INSTALL: <Install>' {
        switch ($Install) {
            'installed' {
                $out.After.Status | Should -BeExactly 'Installation complete. Click PLAY.'
                $out.After.Button | Should -BeExactly 'APPLY UPDATES'
                $out.After.Update | Should -BeFalse
                $run.MessageBoxes.Count | Should -Be 1
                $run.MessageBoxes[0].Buttons | Should -Be ([System.Windows.Forms.MessageBoxButtons]::YesNo)
                Assert-Installed $box
                (Get-Content -Raw ([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher-settings.json')) | ConvertFrom-Json).gamePath | Should -BeExactly $box
                # The client file, fetched with the rest, goes in after every other file.
                $log = [IO.File]::ReadAllLines([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher.log'))
                @($log | Where-Object { $_ -match '  install (\S+)$' } | ForEach-Object { ($_ -split '  install ')[1] })[-1] | Should -BeExactly $client
            }
            'updated' {
                $out.After.Status | Should -BeExactly 'Update completed. Client matches patch 4.8.2. Ready to play.'
                $run.MessageBoxes | Should -BeNullOrEmpty
                Assert-Installed $box
            }
            'cannot write' {
                $out.After.Status | Should -Match ('^ERROR: The launcher cannot write in ' + [regex]::Escape($place) + ': .*Read-only file system')
                $run.MessageBoxes.Count | Should -Be 1
                $run.MessageBoxes[0].Buttons | Should -Be ([System.Windows.Forms.MessageBoxButtons]::OK)
                $asked | Should -Be @('/launcher/manifest.json')
                $after | Should -BeExactly ''
            }
            'none' {
                $asked | Should -BeNullOrEmpty
                $after | Should -BeExactly $before
                $out.After.Planned | Should -BeNullOrEmpty
            }
        }
    }
}

Describe 'The confirmation before the first byte' {
    It 'names the folder, the size to download and the free space; No writes nothing' {
        $box = [IO.Path]::Combine((New-Place 'declined'), 'Games', 'Vesk48')
        $programmable.SetRoutes((New-TreeRoutes $tree))
        $skip = @($programmable.Requests()).Count

        $run = Invoke-Install -Box $box -Answer No

        $text = $run.MessageBoxes[0].Text
        $text | Should -Match ('^Install VESK 4\.8\.2 into ' + [regex]::Escape($box) + '\?\r\n\r\n4 files, ' + [regex]::Escape((Format-MB $treeBytes)) +
            ' to download; [0-9.,]+ (MB|GB) free on /.*\.\r\n\r\nNothing outside this folder is changed\. You can close the launcher at any time and continue later with INSTALL\.$')
        $run.MessageBoxes[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Question)
        $run.Output[0].After.Status | Should -BeExactly 'Installation not started; nothing was written. Click INSTALL when you are ready.'
        $run.Output[0].After.Update | Should -BeTrue
        [IO.Directory]::Exists([IO.Path]::GetDirectoryName($box)) | Should -BeFalse
        Get-ConfigItems $run.AppData | Should -BeNullOrEmpty
        @($programmable.Requests() | Select-Object -Skip $skip | ForEach-Object Path) | Should -Be @('/launcher/manifest.json')
    }

    It 'refuses <Case> with a plain reason, before the box and before anything is written' -ForEach @(
        @{ Case = 'a FAT32 volume and a file over 4 GiB - 1'; Volume = @{ Name = 'E:'; Free = 40GB; Format = 'FAT32' }; Big = 4294967296
            Message = 'E: uses the FAT32 file system, which cannot hold a file over 4 GB, and the game''s data/huge.pak is 4.0 GB. Choose a folder on an NTFS or exFAT drive.' }
        @{ Case = 'too little space for what is left and the margin'; Volume = @{ Name = 'E:'; Free = 150MB; Format = 'NTFS' }; Big = 60MB
            Message = 'Not enough free disk space on E: for the game: it needs ~. Free some space or choose a folder on another drive.' }
        @{ Case = 'a path that Windows PowerShell could not open'; LongPath = $true
            Message = 'The folder path ~ is too long for the game' }
    ) {
        $box = New-Place 'refused'
        $manifestFiles = if ($LongPath) { [ordered]@{ ('data/' + ('x' * 235)) = 10; 'bin64/vesk.bin' = 10 } }
            else { [ordered]@{ 'data/huge.pak' = 16; 'bin64/vesk.bin' = 10 } }
        $small = Publish-PatchTree -Root (New-Place 'refused-published') -Files $manifestFiles
        $routes = New-TreeRoutes $small
        if ($Big) {
            # Only the manifest's size decides; no byte of it is ever asked for.
            $entries = @($small.Entries | ForEach-Object { [ordered]@{ path = $_.path; sha256 = $_.sha256; size = $_.size; blob = $_.blob } })
            $entries[0].size = $Big
            $routes['/launcher/manifest.json'].Body = New-ManifestJson '4.8.1' $entries
        }
        $programmable.SetRoutes($routes)
        $skip = @($programmable.Requests()).Count
        $fakeVolume = $Volume

        $run = Invoke-Install -Box $box -Between {
            # The volume as Windows would report it: this machine has no FAT32 to mount.
            if ($fakeVolume) { function Get-InstallVolume { $fakeVolume } }
        }

        $status = $run.Output[0].After.Status
        $pattern = '^ERROR: ' + (($Message -split '~' | ForEach-Object { [regex]::Escape($_) }) -join '.*')
        $status | Should -Match $pattern
        $run.MessageBoxes.Count | Should -Be 1
        $run.MessageBoxes[0].Buttons | Should -Be ([System.Windows.Forms.MessageBoxButtons]::OK)
        [IO.Directory]::Exists($box) | Should -BeFalse
        Get-ConfigItems $run.AppData | Should -BeNullOrEmpty
        @($programmable.Requests() | Select-Object -Skip $skip | ForEach-Object Path) | Should -Be @('/launcher/manifest.json')
    }

    It 'refuses the plan of a check that stopped at a refused element: the client file would go in with files missing' {
        $box = New-Place 'stopped'
        $entries = @($tree.Entries | ForEach-Object { [ordered]@{ path = $_.path; sha256 = $_.sha256; size = $_.size; blob = $_.blob } })
        $entries[2].path = 'data/../outside.pak'
        $routes = New-TreeRoutes $tree
        $routes['/launcher/manifest.json'].Body = New-ManifestJson '4.8.2' $entries
        $programmable.SetRoutes($routes)
        $skip = @($programmable.Requests()).Count

        $out = (Invoke-Install -Box $box).Output[0]

        $out.Checked.Status | Should -BeExactly 'ERROR: Unsafe patch path: data/../outside.pak'
        $out.Checked.Planned | Should -Be @($client, 'data/a.pak') -Because 'a check that stops keeps what it planned, unsigned'
        $out.After.Status | Should -BeExactly 'ERROR: The check did not reach the end of the patch manifest, so the game cannot be installed from it. Click CHECK / REPAIR again.'
        [IO.Directory]::Exists($box) | Should -BeFalse
        @($programmable.Requests() | Select-Object -Skip $skip | ForEach-Object Path) | Should -Be @('/launcher/manifest.json')
    }

    It 'refuses a release without the client file: it could never become a game folder' {
        $box = New-Place 'no-client'
        $noClient = Publish-PatchTree -Root (New-Place 'no-client-published') -Files ([ordered]@{ 'data/a.pak' = 10 })
        $programmable.SetRoutes((New-TreeRoutes $noClient))

        $out = (Invoke-Install -Box $box).Output[0]

        $out.Checked.Status | Should -BeExactly 'ERROR: The published patch 4.8.1 has no bin64\vesk.bin, so the game cannot be installed from it. Try again later.'
        $out.Checked.Planned | Should -BeNullOrEmpty
        $out.Checked.Update | Should -BeFalse
        [IO.Directory]::Exists($box) | Should -BeFalse
    }
}

Describe 'An install cut short' {
    It 'by <How> just before the client file leaves no bin64/vesk.bin; INSTALL then finishes from what is there' -ForEach @(
        @{ How = 'a close request' }
        @{ How = 'a failed download of the client file' }
    ) {
        $box = New-Place 'cut'
        $last = $tree.Entries[0]
        # The client trickles, so the run pumps while the client is its head.
        $routes = New-TreeRoutes $tree -Override @{ $client = @{ Trickle = @{ Bytes = 32; IntervalMs = 200 } } }
        if ($How -like 'a failed*') { $routes["/launcher/files/$($last.blob)"] = @{ Status = 500 } }
        $programmable.SetRoutes($routes)

        $run = Invoke-Install -Box $box -Between {
            if ($How -eq 'a close request') {
                # Every file before the last is in place: the run's head is the last entry.
                Register-PumpWhen { $lblStatus.Text -like 'Downloading 4 / 4: *' } { Send-CloseRequest }
            }
        }

        $run.Output[0].After.Status | Should -Match '^ERROR: '
        [IO.File]::Exists((Get-GameFile $box $client)) | Should -BeFalse
        [IO.File]::Exists([IO.Path]::Combine($box, $stateName)) | Should -BeTrue
        foreach ($e in $tree.Entries | Select-Object -Skip 1) { Get-Sha256Hex -LiteralPath (Get-GameFile $box $e.path) | Should -BeExactly $e.sha256 }

        # PLAY knows the folder for what it is.
        $play = Invoke-Launcher -Environment @{ APPDATA = $run.AppData } -Scenario {
            Send-Click $btnPlay
            @{ Path = $txtPath.Text; Status = $lblStatus.Text }
        }
        $play.Output[0].Path | Should -BeExactly $box
        $play.Output[0].Status | Should -BeExactly 'ERROR: The game is not fully installed in this folder yet. Click CHECK / REPAIR, then INSTALL to finish it.'

        $programmable.SetRoutes((New-TreeRoutes $tree))
        $skip = @($programmable.Requests()).Count
        $again = Invoke-Install -Box $box
        $again.Output[0].Checked.Planned | Should -Be @($client)
        $again.Output[0].After.Status | Should -BeExactly 'Installation complete. Click PLAY.'
        @($programmable.Requests() | Select-Object -Skip $skip | ForEach-Object Path) | Should -Be @('/launcher/manifest.json', "/launcher/files/$($last.blob)")
        Assert-Installed $box
    }

    It 'keeps a partial download: the next INSTALL asks only for the rest and counts only the rest' {
        $box = New-Place 'resume'
        $big = $tree.Entries[3]
        # The large file trickles, so the close request finds it half received.
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ $big.path = @{ Trickle = @{ Bytes = 32768; IntervalMs = 100 } } }))
        $first = Invoke-Install -Box $box -Between {
            Register-PumpWhen { $progress.Value -ge 300 -and $lblStatus.Text -like "Downloading * / 4: $($big.path)*" } { Send-CloseRequest }
        }
        $first.Output[0].After.Status | Should -Match '^ERROR: '
        $held = ([IO.FileInfo](Get-DownloadTempPath $box $big)).Length
        $held | Should -BeGreaterThan 0
        $held | Should -BeLessThan $big.size
        [IO.File]::Exists((Get-GameFile $box $client)) | Should -BeFalse

        $rest = [IO.Path]::Combine((New-Place 'rest'), 'rest.bin')
        [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($rest))
        [IO.File]::WriteAllBytes($rest, [byte[]]$big.Bytes[$held..($big.size - 1)])
        $programmable.SetRoutes((New-TreeRoutes $tree -Override @{ $big.path = @{
            Ranged = @{ Status = 206; Headers = @{ 'Content-Range' = "bytes $held-$($big.size - 1)/$($big.size)" }; BodyFile = $rest } } }))
        $skip = @($programmable.Requests()).Count

        $again = Invoke-Install -Box $box -Environment @{ APPDATA = $first.AppData }

        $left = $big.size - $held + $tree.Entries[0].size
        $again.Output[0].Checked.Status | Should -Match ('^The installation here is unfinished: 2 files, ' + [regex]::Escape((Format-MB $left)) + ' left to download')
        $again.MessageBoxes[0].Text | Should -Match ('^Continue installing VESK 4\.8\.2 into .*\r\n\r\n2 files, ' + [regex]::Escape((Format-MB $left)) + ' to download')
        @($programmable.Requests() | Select-Object -Skip $skip | Where-Object Path -eq "/launcher/files/$($big.blob)" |
            ForEach-Object { "$($_.Headers['Range'])|$($_.Status)" }) | Should -Be @("bytes=$held-|206")
        $again.Output[0].After.Status | Should -BeExactly 'Installation complete. Click PLAY.'
        Assert-Installed $box
    }
}

Describe 'The client file goes in last in an update too' {
    It 'a run stopped before its last file has not replaced bin64/vesk.bin' {
        $game = New-GameFolder -Path (New-Place 'update-order') -Files ([ordered]@{ 'data/a.pak' = 'old a' })
        $oldClient = Get-Sha256Hex -LiteralPath (Get-GameFile $game $client)
        # The client's stand-in here differs from the release's by one byte.
        $changed = [Collections.Generic.List[byte]]::new([byte[]](Get-StandInBytes))
        $changed.Add(10)
        $changed = $changed.ToArray()
        $update = Publish-PatchTree -Root (New-Place 'update-published') -Files ([ordered]@{ 'bin64/vesk.bin' = $changed; 'data/a.pak' = 3000; 'data/c.pak' = 4000 })
        # The client trickles: where it is last, the run pumps while it is the head.
        $slow = @{ Trickle = @{ Bytes = 32; IntervalMs = 200 } }
        $programmable.SetRoutes((New-TreeRoutes $update -Override @{ $client = $slow }))

        $run = Invoke-Launcher -Scenario {
            Use-PatchServer $programmable.BaseUri
            Send-Text $txtPath $game
            Send-Click $btnCheck
            $plan = @($script:Planned | ForEach-Object path)
            Register-PumpWhen { $lblStatus.Text -like 'Downloading 3 / 3: *' } { Send-CloseRequest }
            Send-Click $btnUpdate
            @{ Plan = $plan; Status = $lblStatus.Text }
        }

        $run.Output[0].Plan | Should -Be @('data/a.pak', 'data/c.pak', $client)
        $run.Output[0].Status | Should -Match '^ERROR: '
        Get-Sha256Hex -LiteralPath (Get-GameFile $game $client) | Should -BeExactly $oldClient
        Get-Sha256Hex -LiteralPath (Get-GameFile $game 'data/c.pak') | Should -BeExactly $update.Entries[2].sha256
    }
}

Describe 'A first start with no settings and no game' {
    It 'suggests a folder under LOCALAPPDATA\Programs, saved only once an install is confirmed' {
        $local = [IO.Path]::Combine((New-Place 'first'), 'Local')
        $suggested = [IO.Path]::Combine($local, 'Programs', 'Hollowmere', 'Vesk48')
        $programmable.SetRoutes((New-TreeRoutes $tree))

        $run = Invoke-Launcher -Environment @{ LOCALAPPDATA = $local } -Scenario {
            Use-PatchServer $programmable.BaseUri
            $start = @{ Path = $txtPath.Text; Status = $lblStatus.Text }
            Send-Click $btnCheck
            $start.Saved = [IO.File]::Exists($script:SettingsFile)
            $start.Button = $btnUpdate.Text
            Add-MessageBoxAnswer -Result Yes
            Send-Click $btnUpdate
            $start.After = $lblStatus.Text
            $start
        }

        $out = $run.Output[0]
        $out.Path | Should -BeExactly $suggested
        $out.Status | Should -BeExactly 'No game found. To install it, click CHECK / REPAIR for the suggested folder, or BROWSE to choose another.'
        $out.Saved | Should -BeFalse
        $out.Button | Should -BeExactly 'INSTALL'
        $out.After | Should -BeExactly 'Installation complete. Click PLAY.'
        (Get-Content -Raw ([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher-settings.json')) | ConvertFrom-Json).gamePath | Should -BeExactly $suggested
        Assert-Installed $suggested
    }
}
