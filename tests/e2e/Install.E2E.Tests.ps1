# A new player installs the game: the script, stamped by the build's own step
# with the address of an nginx patch server (deploy/nginx.conf), runs on the
# stand-in forms layer with no settings and no game. Needs SSL_CERT_FILE=<test
# CA>/trust.pem when pwsh starts (see README.md).

BeforeAll {
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'launcher', 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'GameFixture.psm1')) -Force
    # The download, volume and pump helpers of the launcher tests, in this session state.
    . ([IO.Path]::Combine($repo, 'tests', 'launcher', 'fixtures', 'PatchFixtures.ps1'))

    # The release: the client stand-in, small files and one large enough to be
    # cut off mid-way.
    $release = [IO.Path]::Combine($TestDrive, 'release')
    [void](New-GameFolder $release)
    $content = [ordered]@{ 'data/a.pak' = 3000; 'data/maps/duneholt.map' = 2000; 'data/big.pak' = 6MB }
    $seed = 10
    foreach ($path in $content.Keys) {
        $file = [IO.Path]::Combine($release, $path)
        [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($file))
        [IO.File]::WriteAllBytes($file, (New-TestBytes $content[$path] ($seed++)))
    }
    $published = [IO.Path]::Combine($TestDrive, 'published')
    $entries = (Publish-PatchTree -Root $published -Tree $release -Version '4.8.2').Entries
    $blobOf = @{}
    foreach ($e in $entries) { $blobOf[$e.path] = $e.blob }
    $releaseBytes = [long]0
    foreach ($e in $entries) { $releaseBytes += $e.size }
    $nginx = Start-NginxPatchServer -Root $published

    function New-StampedLauncher([string]$folder) {
        $out = [IO.Path]::Combine($folder, 'HollowmereLauncher.ps1')
        [void][IO.Directory]::CreateDirectory($folder)
        $log = & cmake "-DIN=$(Get-LauncherPath)" "-DOUT=$out" "-DPUBLIC_HOST=localhost:$($nginx.Port)" `
            "-DLAN_SERVER=10.48.0.7" -P ([IO.Path]::Combine($repo, 'cmake', 'stamp.cmake')) 2>&1
        if ($LASTEXITCODE -ne 0) { throw "stamp.cmake failed: $($log -join "`n")" }
        $out
    }

    function Get-ServedPaths([int]$from = 0) {
        if (-not [IO.File]::Exists($nginx.AccessLog)) { return @() }
        @([IO.File]::ReadAllLines($nginx.AccessLog) | Select-Object -Skip $from | ForEach-Object {
                if ($_ -match '"GET (\S+) HTTP/[\d.]+" (\d+)') { "$($Matches[2]) $($Matches[1])" }
            })
    }
    function Get-AccessLogLength { if ([IO.File]::Exists($nginx.AccessLog)) { @([IO.File]::ReadAllLines($nginx.AccessLog)).Count } else { 0 } }
    function Format-MB([long]$Bytes) { ($Bytes / 1MB).ToString('N1', [Globalization.CultureInfo]::InvariantCulture) + ' MB' }
}

AfterAll {
    if ($nginx) { $nginx.Stop() }
}

Describe 'A first install: BROWSE, CHECK, INSTALL, a cancel, INSTALL again, PLAY' {
    BeforeAll {
        $place = [IO.Path]::Combine($TestDrive, 'player')
        $launcher = New-StampedLauncher ([IO.Path]::Combine($place, 'Downloads'))
        $appData = [IO.Path]::Combine($place, 'AppData')
        [void][IO.Directory]::CreateDirectory($appData)
        $environment = @{ APPDATA = $appData; LOCALAPPDATA = [IO.Path]::Combine($place, 'Local') }
        # The player makes a new folder in the dialog.
        $game = [IO.Path]::Combine($place, 'Games', 'Vesk48')
        [void][IO.Directory]::CreateDirectory($game)
        $bigTemp = Get-DownloadTempPath $game ($entries | Where-Object path -eq 'data/big.pak')
        $logFrom = Get-AccessLogLength

        $first = Invoke-Launcher -Path $launcher -Environment $environment -Scenario {
            $seen = @{ Suggested = $txtPath.Text }
            Add-FolderAnswer $game
            Send-Click $btnBrowse
            Send-Click $btnCheck
            $seen.Check = @{ Status = $lblStatus.Text; Version = $lblVersion.Text; Button = $btnUpdate.Text }
            # Closed once a part of the large file is on disk.
            Register-PumpWhen { [IO.File]::Exists($bigTemp) -and (New-Object IO.FileInfo $bigTemp).Length -ge 1MB } { Send-CloseRequest }
            Add-MessageBoxAnswer -Result Yes
            Send-Click $btnUpdate
            $seen.Canceled = $lblStatus.Text
            $seen
        }
        $held = (New-Object IO.FileInfo $bigTemp).Length
        $cut = @{ Client = [IO.File]::Exists([IO.Path]::Combine($game, 'bin64', 'vesk.bin'))
            State = [IO.File]::Exists([IO.Path]::Combine($game, '.hollowmere-install.json')) }
        $cutFrom = Get-AccessLogLength

        $second = Invoke-Launcher -Path $launcher -Environment ($environment + @{ HOLLOWMERE_CLIENT_MARK = 'installed' }) -Scenario {
            $seen = @{ Path = $txtPath.Text }
            Send-Click $btnCheck
            $seen.Check = @{ Status = $lblStatus.Text; Version = $lblVersion.Text; Button = $btnUpdate.Text }
            Add-MessageBoxAnswer -Result Yes
            Send-Click $btnUpdate
            $seen.Installed = @{ Status = $lblStatus.Text; Button = $btnUpdate.Text; Update = $btnUpdate.Enabled }
            # Windows runs the client by its name; Linux wants its execute bit, which a download does not set.
            [IO.File]::SetUnixFileMode([IO.Path]::Combine($game, 'bin64', 'vesk.bin'), [IO.UnixFileMode]'UserRead,UserWrite,UserExecute')
            Send-Click $btnPlay
            $seen.Played = @{ Status = $lblStatus.Text; Closed = $window.IsClosed }
            $seen
        }
        $record = Get-ClientRecord $game -WaitSeconds 10
    }

    AfterAll {
        $record | Wait-ClientExit
    }

    It 'CHECK says the game is not installed and what it takes; APPLY UPDATES reads INSTALL' {
        $first.Output[0].Suggested | Should -BeExactly ([IO.Path]::Combine($place, 'Local', 'Programs', 'Hollowmere', 'Vesk48'))
        $first.Output[0].Check.Status | Should -Match ('^The game is not installed here: 4 files, ' + [regex]::Escape((Format-MB $releaseBytes)) + ' to download; .* free on .*\. Click INSTALL\.$')
        $first.Output[0].Check.Version | Should -BeExactly "GAME PATCH: 4.8.2    |    NOT INSTALLED: 4 FILES, $(Format-MB $releaseBytes)"
        $first.Output[0].Check.Button | Should -BeExactly 'INSTALL'
    }

    It 'a close request stops it with nothing deleted and no client file in place' {
        $first.Output[0].Canceled | Should -Match '^ERROR: '
        $held | Should -BeGreaterOrEqual 1MB
        $held | Should -BeLessThan 6MB
        $cut.Client | Should -BeFalse
        $cut.State | Should -BeTrue
    }

    It 'the next CHECK says how much is left, and INSTALL asks nginx only for the rest' {
        $second.Output[0].Path | Should -BeExactly $game
        # The large file, the map behind it and the client are left, and data/a.pak when
        # the close request came before it was put in place (its download is kept whole).
        $second.Output[0].Check.Status | Should -Match '^The installation here is unfinished: [34] files, [0-9.]+ MB left to download; .*Click INSTALL to continue\.$'
        $second.Output[0].Check.Version | Should -Match '^GAME PATCH: 4\.8\.2    \|    INSTALL INCOMPLETE: '
        $served = Get-ServedPaths $cutFrom
        $served | Should -Contain "206 /launcher/files/$($blobOf['data/big.pak'])"
        $served | Should -Not -Contain "200 /launcher/files/$($blobOf['data/big.pak'])"
    }

    It 'ends with "Installation complete. Click PLAY.", every file as published, the folder remembered' {
        $second.Output[0].Installed.Status | Should -BeExactly 'Installation complete. Click PLAY.'
        $second.Output[0].Installed.Button | Should -BeExactly 'APPLY UPDATES'
        foreach ($e in $entries) { Get-Sha256Hex -LiteralPath (Get-GameFile $game $e.path) | Should -BeExactly $e.sha256 }
        [IO.File]::Exists([IO.Path]::Combine($game, '.hollowmere-install.json')) | Should -BeFalse
        @([IO.Directory]::GetFiles($game, '.hm-download-*', [IO.SearchOption]::AllDirectories)) | Should -BeNullOrEmpty
        ([IO.File]::ReadAllText([IO.Path]::Combine($appData, 'Hollowmere', 'launcher-settings.json')) | ConvertFrom-Json).gamePath | Should -BeExactly $game
    }

    It 'PLAY starts the installed client' {
        $record | Should -Not -BeNullOrEmpty
        $record.WorkingDirectory | Should -BeExactly $game
        $record.Marker | Should -BeExactly 'installed'
        $second.Output[0].Played.Closed | Should -BeTrue
    }
}

Describe 'A full disk found before the first byte' {
    It 'refuses on a volume with room for less than the release and the margin, asking nginx for nothing but the manifest' {
        $volume = [IO.Path]::Combine($TestDrive, 'small-volume')
        # 100 MB of margin and 2 MiB: the release's 6 MiB does not fit.
        Mount-TestVolume $volume (100MB + 2MB)
        try {
            $launcher = New-StampedLauncher ([IO.Path]::Combine($TestDrive, 'full', 'Downloads'))
            $game = [IO.Path]::Combine($volume, 'Vesk48')
            $logFrom = Get-AccessLogLength
            $run = Invoke-Launcher -Path $launcher -Scenario {
                Send-Text $txtPath $game
                Send-Click $btnCheck
                Send-Click $btnUpdate
                $lblStatus.Text
            }
            $run.Output[0] | Should -Match ('^ERROR: Not enough free disk space on ' + [regex]::Escape($volume) + ' for the game: it needs ' +
                [regex]::Escape((Format-MB ($releaseBytes + 100MB))) + ' \(' + [regex]::Escape((Format-MB $releaseBytes)) + ' to download and 100\.0 MB to spare\), only [0-9.]+ MB is free\.')
            $run.MessageBoxes.Count | Should -Be 1
            [IO.Directory]::Exists($game) | Should -BeFalse
            Get-ServedPaths $logFrom | Should -Be @('200 /launcher/manifest.json')
        } finally {
            Dismount-TestVolume $volume
        }
    }
}
