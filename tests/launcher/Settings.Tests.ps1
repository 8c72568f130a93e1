# The settings file: Save-Settings (layout, escaping, the temporary file and its
# move, failures) and the restore at start-up (every branch, the two probe places,
# and that start-up and closing never write the file).

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force

    $script:InitialStatus = 'Choose your game directory and click CHECK / REPAIR.'
    $script:LoadFailed = 'Saved settings could not be loaded; select your game directory.'
    $script:Suggested = 'No game found. To install it, click CHECK / REPAIR for the suggested folder, or BROWSE to choose another.'
    $script:StrictUtf8 = New-Object System.Text.UTF8Encoding $false, $true

    function New-TestFolder([string]$leaf) {
        $dir = [IO.Path]::Combine($TestDrive, $leaf + '-' + [Guid]::NewGuid().ToString('N').Substring(0, 8))
        [void][IO.Directory]::CreateDirectory($dir)
        $dir
    }

    function New-GameFolder([string]$folder) {
        [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($folder, 'bin64'))
        [IO.File]::WriteAllText([IO.Path]::Combine($folder, 'bin64', 'vesk.bin'), 'client')
        $folder
    }

    # Names, times and contents of what a folder holds, to see that nothing was written.
    # The launcher log, which every start writes, is left out; a folder that
    # holds only the log counts as none.
    function Get-FolderState([string]$folder) {
        if (-not [IO.Directory]::Exists($folder)) { return '<no folder>' }
        $logs = [IO.Path]::Combine($folder, 'launcher.log'), [IO.Path]::Combine($folder, 'launcher.log.1')
        $found = @(Get-ChildItem -LiteralPath $folder -Force -Recurse | Where-Object { $_.FullName -notin $logs })
        if ($found.Count -eq 0 -and [IO.Directory]::GetFileSystemEntries($folder).Count -gt 0) { return '<no folder>' }
        $items = $found | Sort-Object FullName | ForEach-Object {
            $content = if ($_.LinkTarget) { "-> $($_.LinkTarget)" }
                elseif ($_.PSIsContainer) { '<folder>' }
                else { [Convert]::ToBase64String([IO.File]::ReadAllBytes($_.FullName)) }
            "$($_.FullName.Substring($folder.Length)) $($_.LastWriteTimeUtc.Ticks) $content"
        }
        ($items -join "`n") + "`n"
    }

    # Checks the frame of a written settings file (byte-order mark, strict UTF-8,
    # CRLF only, brace lines, four-blank indent, "name":  value, commas between
    # members) and returns its members as name -> value text, in file order.
    function Get-SettingsMembers([byte[]]$bytes) {
        $bytes.Length | Should -BeGreaterThan 3
        @($bytes[0..2]) | Should -Be @(0xEF, 0xBB, 0xBF)
        $text = $script:StrictUtf8.GetString($bytes, 3, $bytes.Length - 3)
        $text.EndsWith("`r`n", [StringComparison]::Ordinal) | Should -BeTrue -Because 'the closing brace ends with CRLF'
        $lines = $text.Substring(0, $text.Length - 2).Split("`r`n")
        foreach ($line in $lines) { $line | Should -Not -Match "[`r`n]" -Because 'every line ends with CRLF' }
        $lines[0] | Should -BeExactly '{'
        $lines[-1] | Should -BeExactly '}'
        $members = [ordered]@{}
        for ($i = 1; $i -lt $lines.Count - 1; $i++) {
            $line = [regex]::Match($lines[$i], '^    "(?<name>[A-Za-z]+)":  (?<value>[^ ].*?)(?<comma>,?)$')
            $line.Success | Should -BeTrue -Because "line $i reads '$($lines[$i])'"
            $isLast = $i -eq $lines.Count - 2
            $line.Groups['comma'].Value | Should -BeExactly $(if ($isLast) { '' } else { ',' }) -Because "line $i is $(if ($isLast) { 'the last member' } else { 'followed by another member' })"
            $members[$line.Groups['name'].Value] = $line.Groups['value'].Value
        }
        @($members.Keys | Sort-Object) | Should -Be @('gamePath', 'lanMode', 'saved')
        # Whatever the layout, it must be strict JSON too.
        $document = [System.Text.Json.JsonDocument]::Parse($text)
        try {
            $document.RootElement.ValueKind | Should -Be ([System.Text.Json.JsonValueKind]::Object)
            $members['gamePathParsed'] = $document.RootElement.GetProperty('gamePath').GetString()
        } finally {
            $document.Dispose()
        }
        $members
    }

    function ConvertFrom-SavedTime([string]$value) {
        $value | Should -Match '^"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z"$'
        [DateTime]::ParseExact($value.Trim('"'), "yyyy-MM-dd'T'HH:mm:ss.fffffff'Z'",
            [Globalization.CultureInfo]::InvariantCulture,
            [Globalization.DateTimeStyles]::AssumeUniversal -bor [Globalization.DateTimeStyles]::AdjustToUniversal)
    }

    function Get-SettingsPath([string]$appData) {
        [IO.Path]::Combine($appData, 'Hollowmere', 'launcher-settings.json')
    }

    # A settings file of the given text in the given encoding, byte-order mark
    # written as the encoding's own preamble.
    function Write-SettingsFile([string]$appData, [string]$json, [string]$encoding = 'utf-8 with BOM') {
        $enc = switch ($encoding) {
            'utf-8 with BOM' { New-Object System.Text.UTF8Encoding $true }
            'utf-8 without BOM' { New-Object System.Text.UTF8Encoding $false }
            'utf-16 LE' { New-Object System.Text.UnicodeEncoding $false, $true }
            'utf-16 BE' { New-Object System.Text.UnicodeEncoding $true, $true }
            'utf-32 LE' { New-Object System.Text.UTF32Encoding $false, $true }
        }
        $file = Get-SettingsPath $appData
        [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($file))
        [IO.File]::WriteAllBytes($file, [byte[]]($enc.GetPreamble() + $enc.GetBytes($json)))
        # An old time, so a rewrite shows even within the same second.
        [IO.File]::SetLastWriteTimeUtc($file, [DateTime]::new(2020, 1, 2, 3, 4, 5, [DateTimeKind]::Utc))
        $file
    }

    # The launcher, copied into a game folder: a run that searched the probe
    # places would fill the path box with this folder.
    $script:PlaceA = New-GameFolder ([IO.Path]::Combine($TestDrive, 'place-a'))
    $script:LauncherInGame = New-LauncherCopy -Destination ([IO.Path]::Combine($script:PlaceA, 'HollowmereLauncher.ps1'))
}

Describe 'ConfigDir and SettingsFile' {
    It 'are APPDATA\Hollowmere and launcher-settings.json in it, and the first save creates the missing folders' {
        $appData = [IO.Path]::Combine((New-TestFolder 'deep'), 'not', 'yet', 'Roaming')
        $run = Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario {
            $txtPath.Text = 'D:\Games\Vesk48'
            Save-Settings
        }
        $run.Variables.ConfigDir | Should -BeExactly ([IO.Path]::Combine($appData, 'Hollowmere'))
        $run.Variables.SettingsFile | Should -BeExactly ([IO.Path]::Combine($appData, 'Hollowmere', 'launcher-settings.json'))
        [IO.File]::Exists((Get-SettingsPath $appData)) | Should -BeTrue
        @(Get-ConfigItems $appData) | Should -Be @('launcher-settings.json')
    }
}

Describe 'Save-Settings layout' {
    It 'writes <Case> byte for byte in the fixed layout' -ForEach @(
        @{ Case = 'a path with a trailing backslash, trimmed of blanks'; Text = '  C:\Games\Vesk 4.8\  '; Lan = $true
            Literal = '"C:\\Games\\Vesk 4.8\\"'; Value = 'C:\Games\Vesk 4.8\' }
        @{ Case = 'a path with double quotes'; Text = 'D:\say "hi"\x'; Lan = $false
            Literal = '"D:\\say \"hi\"\\x"'; Value = 'D:\say "hi"\x' }
        @{ Case = 'a tab inside the path'; Text = "G:\a`tb"; Lan = $false; Literal = '"G:\\a\tb"'; Value = "G:\a`tb" }
        @{ Case = 'an empty box'; Text = ''; Lan = $false; Literal = '""'; Value = '' }
        @{ Case = 'a box of blanks and tabs'; Text = "  `t "; Lan = $true; Literal = '""'; Value = '' }
        @{ Case = 'a path between other white space'; Text = "$([char]0x3000)E:\Spiele$([char]0xA0)`r`n"; Lan = $true
            Literal = '"E:\\Spiele"'; Value = 'E:\Spiele' }
        # Non-ASCII may be written raw or as \u escapes; the value must survive either way.
        @{ Case = 'a non-ASCII path'; Text = " F:\Spiele\Größe ✦ 日本 $([char]::ConvertFromUtf32(0x1D11E)) "; Lan = $false
            Literal = $null; Value = "F:\Spiele\Größe ✦ 日本 $([char]::ConvertFromUtf32(0x1D11E))" }
    ) {
        $run = Invoke-Launcher -Scenario {
            $txtPath.Text = $Text
            $chkLan.Checked = $Lan
            $before = [DateTime]::UtcNow
            Save-Settings
            $after = [DateTime]::UtcNow
            @{ Before = $before; After = $after; Bytes = [IO.File]::ReadAllBytes($script:SettingsFile) }
        }
        $out = $run.Output[0]
        $members = Get-SettingsMembers $out.Bytes

        $members.lanMode | Should -BeExactly $(if ($Lan) { 'true' } else { 'false' })
        $members.gamePathParsed | Should -BeExactly $Value
        if ($null -ne $Literal) { $members.gamePath | Should -BeExactly $Literal }
        $saved = ConvertFrom-SavedTime $members.saved
        $saved | Should -BeGreaterOrEqual $out.Before
        $saved | Should -BeLessOrEqual $out.After

        # Byte for byte: the same members rebuilt by hand, in the file's order.
        $lines = foreach ($name in @($members.Keys | Where-Object { $_ -ne 'gamePathParsed' })) { "    `"$name`":  $($members[$name])" }
        $expected = [byte[]]((0xEF, 0xBB, 0xBF) + [Text.Encoding]::UTF8.GetBytes("{`r`n" + ($lines -join ",`r`n") + "`r`n}`r`n"))
        [Convert]::ToHexString($out.Bytes) | Should -BeExactly ([Convert]::ToHexString($expected))
    }

    It 'is read back by the next start as the trimmed path and the LAN choice' {
        $appData = New-TestFolder 'roundtrip'
        [void](Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario {
            $txtPath.Text = "  D:\Spiele\Größe ✦\  "
            $chkLan.Checked = $true
            Save-Settings
        })
        $run = Invoke-Launcher -Path $script:LauncherInGame -Environment @{ APPDATA = $appData } -Scenario {
            @{ Path = $txtPath.Text; Lan = $chkLan.Checked; Status = $lblStatus.Text }
        }
        $run.Output[0].Path | Should -BeExactly 'D:\Spiele\Größe ✦\'
        $run.Output[0].Lan | Should -BeTrue
        $run.Output[0].Status | Should -BeExactly $script:InitialStatus
    }
}

Describe 'Save-Settings replacing the old file' {
    It 'swaps in a new file and replaces a left-over .tmp, without writing into the old file' {
        $appData = New-TestFolder 'replace'
        $file = Write-SettingsFile $appData '{"gamePath": "old", "lanMode": true}'
        [IO.File]::WriteAllText("$file.tmp", 'left over from an interrupted save')
        # A second name for the old file's contents: writing in place would change it too.
        $twin = [IO.Path]::Combine($appData, 'twin.json')
        New-Item -ItemType HardLink -Path $twin -Target $file | Out-Null
        $oldBytes = [IO.File]::ReadAllBytes($twin)

        [void](Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario {
            $txtPath.Text = 'E:\new'
            $chkLan.Checked = $false
            Save-Settings
        })

        $members = Get-SettingsMembers ([IO.File]::ReadAllBytes($file))
        $members.gamePathParsed | Should -BeExactly 'E:\new'
        $members.lanMode | Should -BeExactly 'false'
        [IO.File]::Exists("$file.tmp") | Should -BeFalse
        [Convert]::ToHexString([IO.File]::ReadAllBytes($twin)) | Should -BeExactly ([Convert]::ToHexString($oldBytes))
    }
}

Describe 'Save-Settings failing' {
    It 'raises when <Case>, and leaves an old file as it was' -ForEach @(
        @{ Case = 'a file stands where ConfigDir should be'; Setup = {
            param($appData)
            [IO.File]::WriteAllText([IO.Path]::Combine($appData, 'Hollowmere'), 'not a folder')
        } }
        @{ Case = 'APPDATA itself is a file'; AppDataIsFile = $true; Setup = { param($appData) } }
        @{ Case = 'a folder stands where the .tmp file goes'; Setup = {
            param($appData)
            [void](Write-SettingsFile $appData '{"gamePath": "kept", "lanMode": false}')
            [void][IO.Directory]::CreateDirectory((Get-SettingsPath $appData) + '.tmp')
        } }
        @{ Case = 'a folder stands where the settings file goes'; Setup = {
            param($appData)
            [void][IO.Directory]::CreateDirectory((Get-SettingsPath $appData))
        } }
    ) {
        $appData = New-TestFolder 'failing'
        & $Setup $appData
        if ($AppDataIsFile) {
            $appData = [IO.Path]::Combine($appData, 'roaming')
            [IO.File]::WriteAllText($appData, 'not a folder')
        }
        $before = Get-FolderState ([IO.Path]::Combine($appData, 'Hollowmere'))
        $run = Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario {
            $txtPath.Text = 'D:\Games\Vesk48'
            $chkLan.Checked = $true
            try { Save-Settings; $null } catch { $_.Exception.Message }
        }
        $run.Output[0] | Should -Not -BeNullOrEmpty -Because 'the save must raise'
        # Whatever was there before is still there, unchanged; a new file moved into a
        # folder of its name would show here. A .tmp file left by a failed move may
        # stay: the next save replaces it.
        $after = (Get-FolderState ([IO.Path]::Combine($appData, 'Hollowmere'))) -split "`n" |
            Where-Object { $_ -notmatch '^/launcher-settings\.json\.tmp \d+ (?!<folder>)' }
        ($after -join "`n") | Should -BeExactly $before
    }

    It 'ends CHECK / REPAIR through the guard before the patch server is contacted' {
        $appData = New-TestFolder 'check-blocked'
        [IO.File]::WriteAllText([IO.Path]::Combine($appData, 'Hollowmere'), 'not a folder')
        $game = New-GameFolder (New-TestFolder 'game')
        $run = Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario {
            $txtPath.Text = $game
            Send-Click $btnCheck
            @{ Status = $lblStatus.Text }
        }
        $run.Output[0].Status | Should -Match '^ERROR: .'
        $run.MessageBoxes.Count | Should -Be 1
        $run.MessageBoxes[0].Text | Should -BeExactly (Get-FailureBoxText $run.Output[0].Status.Substring('ERROR: '.Length) $run)
        $texts = @($run.Journal | Where-Object { $_.Name -eq 'lblStatus' -and $_.Member -eq 'Text' } | ForEach-Object { $_.Value })
        $texts | Should -Not -Contain 'Connecting to Hollowmere patch server...'
    }
}

Describe 'Saving from the actions' {
    It '<Case> saves the trimmed path box and the LAN box as they are at that moment' -ForEach @(
        @{ Case = 'CHECK / REPAIR, failing afterwards at the server'; Action = 'check' }
        @{ Case = 'PLAY, refused afterwards for pending updates'; Action = 'play' }
        @{ Case = 'BROWSE, after the folder is chosen'; Action = 'browse' }
    ) {
        $appData = New-TestFolder 'callers'
        $game = New-GameFolder (New-TestFolder 'game')
        # Nothing listens on port 1: the manifest request fails at once.
        $launcher = New-LauncherCopy -Destination ([IO.Path]::Combine((New-TestFolder 'copy'), 'HollowmereLauncher.ps1')) -Edit {
            param($text)
            $text -replace "(?m)^(\`$script:PublicHost = )'[^'\r\n]*'", "`$1'127.0.0.1:1'"
        }
        $run = Invoke-Launcher -Path $launcher -Environment @{ APPDATA = $appData } -Scenario {
            Send-Text $txtPath "  $game  "
            Send-Click $chkLan
            switch ($Action) {
                'check' { Send-Click $btnCheck }
                'play' {
                    $script:Planned.Add([pscustomobject]@{ path = 'data/a.pak' })
                    Send-Click $btnPlay
                }
                'browse' {
                    Add-FolderAnswer $game
                    Send-Click $btnBrowse
                }
            }
            @{ Status = $lblStatus.Text }
        }
        if ($Action -eq 'play') { $run.Output[0].Status | Should -BeExactly 'ERROR: Updates are pending. Click APPLY UPDATES before playing.' }
        if ($Action -eq 'check') { $run.Output[0].Status | Should -Match '^ERROR: ' }
        $members = Get-SettingsMembers ([IO.File]::ReadAllBytes((Get-SettingsPath $appData)))
        $members.gamePathParsed | Should -BeExactly $game
        $members.lanMode | Should -BeExactly 'true'
    }
}

Describe 'Restore at start-up from a settings file' {
    # The launcher runs from a game folder, so a restore that went on to the probe
    # places would show that folder in the path box.
    It 'restores <Case>' -ForEach @(
        @{ Case = 'both members'; Json = '{"gamePath": "D:\\Games\\Vesk48", "lanMode": true}'; Path = 'D:\Games\Vesk48'; Lan = $true }
        @{ Case = 'the layout Save-Settings writes'; Path = 'D:\Games\'; Lan = $false
            Json = "{`r`n    `"gamePath`":  `"D:\\Games\\`",`r`n    `"lanMode`":  false,`r`n    `"saved`":  `"2024-05-01T10:20:30.1234567Z`"`r`n}`r`n" }
        @{ Case = 'members in another order, with an unknown one'; Json = '{"extra": [1], "lanMode": true, "gamePath": "x"}'; Path = 'x'; Lan = $true }
        @{ Case = 'gamePath with blanks around it, unchanged'; Json = '{"gamePath": "  D:\\x\\  "}'; Path = '  D:\x\  '; Lan = $false }
        @{ Case = 'gamePath missing'; Json = '{"lanMode": true}'; Path = ''; Lan = $true }
        @{ Case = 'gamePath null'; Json = '{"gamePath": null, "lanMode": false}'; Path = ''; Lan = $false }
        @{ Case = 'gamePath empty, without searching for a game'; Json = '{"gamePath": "", "lanMode": false}'; Path = ''; Lan = $false }
        @{ Case = 'gamePath a number'; Json = '{"gamePath": 42}'; Path = '42'; Lan = $false }
        @{ Case = 'gamePath a fraction'; Json = '{"gamePath": 1.5}'; Path = '1.5'; Lan = $false }
        @{ Case = 'lanMode false'; Json = '{"gamePath": "p", "lanMode": false}'; Path = 'p'; Lan = $false }
        @{ Case = 'lanMode 0'; Json = '{"gamePath": "p", "lanMode": 0}'; Path = 'p'; Lan = $false }
        @{ Case = 'lanMode 0.0'; Json = '{"gamePath": "p", "lanMode": 0.0}'; Path = 'p'; Lan = $false }
        @{ Case = 'lanMode 1'; Json = '{"gamePath": "p", "lanMode": 1}'; Path = 'p'; Lan = $true }
        @{ Case = 'lanMode -3'; Json = '{"gamePath": "p", "lanMode": -3}'; Path = 'p'; Lan = $true }
        @{ Case = 'lanMode 0.5'; Json = '{"gamePath": "p", "lanMode": 0.5}'; Path = 'p'; Lan = $true }
        @{ Case = 'lanMode "no"'; Json = '{"gamePath": "p", "lanMode": "no"}'; Path = 'p'; Lan = $true }
        @{ Case = 'lanMode "false"'; Json = '{"gamePath": "p", "lanMode": "false"}'; Path = 'p'; Lan = $true }
        @{ Case = 'lanMode "0"'; Json = '{"gamePath": "p", "lanMode": "0"}'; Path = 'p'; Lan = $true }
        @{ Case = 'lanMode " "'; Json = '{"gamePath": "p", "lanMode": " "}'; Path = 'p'; Lan = $true }
        @{ Case = 'lanMode ""'; Json = '{"gamePath": "p", "lanMode": ""}'; Path = 'p'; Lan = $false }
        @{ Case = 'lanMode null'; Json = '{"gamePath": "p", "lanMode": null}'; Path = 'p'; Lan = $false }
        @{ Case = 'lanMode missing'; Json = '{"gamePath": "p"}'; Path = 'p'; Lan = $false }
        @{ Case = 'a JSON number instead of an object'; Json = '42'; Path = ''; Lan = $false }
        @{ Case = 'a JSON text instead of an object'; Json = '"D:\\Games"'; Path = ''; Lan = $false }
        @{ Case = 'JSON true instead of an object'; Json = 'true'; Path = ''; Lan = $false }
        @{ Case = 'JSON false instead of an object'; Json = 'false'; Path = ''; Lan = $false }
        @{ Case = 'JSON null instead of an object'; Json = 'null'; Path = ''; Lan = $false }
        @{ Case = 'an empty JSON array'; Json = '[]'; Path = ''; Lan = $false }
        @{ Case = 'a JSON array of numbers'; Json = '[1, 2]'; Path = ''; Lan = $false }
        @{ Case = 'a JSON array holding one settings object'; Json = '[{"gamePath": "D:\\x", "lanMode": true}]'; Path = ''; Lan = $false }
        @{ Case = 'a UTF-8 file with BOM and non-ASCII text'; Json = '{"gamePath": "D:\\Größe ✦", "lanMode": 1}'; Path = 'D:\Größe ✦'; Lan = $true }
        @{ Case = 'a UTF-16 LE file, by its BOM'; Encoding = 'utf-16 LE'; Json = '{"gamePath": "D:\\Größe ✦", "lanMode": 1}'; Path = 'D:\Größe ✦'; Lan = $true }
        @{ Case = 'a UTF-16 BE file, by its BOM'; Encoding = 'utf-16 BE'; Json = '{"gamePath": "D:\\Größe ✦", "lanMode": 1}'; Path = 'D:\Größe ✦'; Lan = $true }
        @{ Case = 'a UTF-32 LE file, by its BOM'; Encoding = 'utf-32 LE'; Json = '{"gamePath": "D:\\Größe ✦", "lanMode": 1}'; Path = 'D:\Größe ✦'; Lan = $true }
        # Without a BOM the ANSI code page decides; ASCII reads the same in every one.
        @{ Case = 'an ASCII file without BOM'; Encoding = 'utf-8 without BOM'; Json = '{"gamePath": "D:\\Games", "lanMode": true}'; Path = 'D:\Games'; Lan = $true }
    ) {
        $appData = New-TestFolder 'restore'
        $encoding = if ($Encoding) { $Encoding } else { 'utf-8 with BOM' }
        [void](Write-SettingsFile $appData $Json $encoding)
        $before = Get-FolderState ([IO.Path]::Combine($appData, 'Hollowmere'))
        $run = Invoke-Launcher -Path $script:LauncherInGame -Environment @{ APPDATA = $appData } -Scenario {
            @{ Path = $txtPath.Text; Lan = $chkLan.Checked; Status = $lblStatus.Text }
        }
        $out = $run.Output[0]
        $out.Path | Should -BeExactly $Path
        $out.Lan | Should -Be $Lan
        $out.Status | Should -BeExactly $script:InitialStatus
        Get-FolderState ([IO.Path]::Combine($appData, 'Hollowmere')) | Should -BeExactly $before
    }

    It 'reports a file that <Case> and leaves both boxes empty' -ForEach @(
        @{ Case = 'is not JSON'; Json = 'gamePath = D:\Games' }
        @{ Case = 'is cut off'; Json = '{"gamePath": "D:\\Games", "lan' }
        @{ Case = 'is empty'; Json = '' }
        @{ Case = 'holds only white space'; Json = "  `r`n`t" }
        @{ Case = 'holds braces the wrong way round'; Json = '}{' }
        @{ Case = 'cannot be read'; Unreadable = $true }
    ) {
        $appData = New-TestFolder 'broken'
        if ($Unreadable) {
            # Reading /proc/self/mem at offset 0 fails with an I/O error, for root too.
            $file = Get-SettingsPath $appData
            [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($file))
            [void][IO.File]::CreateSymbolicLink($file, '/proc/self/mem')
            Test-Path -LiteralPath $file -PathType Leaf | Should -BeTrue
            { [void][IO.File]::ReadAllText($file) } | Should -Throw
        } else {
            [void](Write-SettingsFile $appData $Json)
        }
        $before = Get-FolderState ([IO.Path]::Combine($appData, 'Hollowmere'))
        $run = Invoke-Launcher -Path $script:LauncherInGame -Environment @{ APPDATA = $appData } -Scenario {
            @{ Path = $txtPath.Text; Lan = $chkLan.Checked; Status = $lblStatus.Text }
        }
        $out = $run.Output[0]
        $out.Status | Should -BeExactly $script:LoadFailed
        $out.Path | Should -BeExactly ''
        $out.Lan | Should -BeFalse
        Get-FolderState ([IO.Path]::Combine($appData, 'Hollowmere')) | Should -BeExactly $before
    }
}

Describe 'Restore at start-up without a settings file' {
    # With no game found, the folder suggested for an install (not saved either).
    It 'with a game in <InA> at A and <InB> at B, fills in <Expect>' -ForEach @(
        @{ InA = 'a game'; InB = 'nothing'; Expect = 'A' }
        @{ InA = 'nothing'; InB = 'a game'; Expect = 'B' }
        @{ InA = 'a game'; InB = 'a game'; Expect = 'A' }
        @{ InA = 'nothing'; InB = 'nothing'; Expect = 'the suggestion' }
        @{ InA = 'nothing'; InB = 'no folder'; Expect = 'the suggestion' }
        @{ InA = 'a folder named vesk.bin'; InB = 'a game'; Expect = 'B' }
        @{ InA = 'nothing'; InB = 'a folder named vesk.bin'; Expect = 'the suggestion' }
    ) {
        $top = New-TestFolder 'probe'
        $a = [IO.Path]::Combine($top, 'Launcher')
        $b = [IO.Path]::Combine($top, 'Vesk48')
        foreach ($place in @(@{ Path = $a; Holds = $InA }, @{ Path = $b; Holds = $InB })) {
            switch ($place.Holds) {
                'a game' { [void](New-GameFolder $place.Path) }
                'nothing' { [void][IO.Directory]::CreateDirectory($place.Path) }
                'a folder named vesk.bin' { [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($place.Path, 'bin64', 'vesk.bin')) }
            }
        }
        $launcher = New-LauncherCopy -Destination ([IO.Path]::Combine($a, 'HollowmereLauncher.ps1'))
        $appData = New-TestFolder 'probe-appdata'
        $local = [IO.Path]::Combine($top, 'Local')
        $run = Invoke-Launcher -Path $launcher -Environment @{ APPDATA = $appData; LOCALAPPDATA = $local } -Scenario {
            @{ Path = $txtPath.Text; Lan = $chkLan.Checked; Status = $lblStatus.Text }
        }
        $expected = switch ($Expect) { 'A' { $a } 'B' { $b } 'the suggestion' { [IO.Path]::Combine($local, 'Programs', 'Hollowmere', 'Vesk48') } }
        $run.Output[0].Path | Should -BeExactly $expected
        $run.Output[0].Lan | Should -BeFalse
        $run.Output[0].Status | Should -BeExactly $(if ($Expect -eq 'the suggestion') { $script:Suggested } else { $script:InitialStatus })
        # A found folder reaches the file only with the first save.
        Get-ConfigItems $appData | Should -BeNullOrEmpty
    }
}

Describe 'The settings file between start and close' {
    It 'stays as it was (<Case>) when the player edits both boxes and closes the window' -ForEach @(
        @{ Case = 'a valid file'; Json = '{"gamePath": "D:\\Games", "lanMode": false}' }
        @{ Case = 'a file that is not JSON'; Json = 'not json' }
        @{ Case = 'no file, game found at A'; Json = $null }
    ) {
        $appData = New-TestFolder 'close'
        if ($null -ne $Json) { [void](Write-SettingsFile $appData $Json) }
        $before = Get-FolderState ([IO.Path]::Combine($appData, 'Hollowmere'))
        $run = Invoke-Launcher -Path $script:LauncherInGame -Environment @{ APPDATA = $appData } -Scenario {
            Send-Text $txtPath 'E:\Elsewhere'
            Send-Click $chkLan
            Send-CloseRequest -PassThru
        }
        $run.Output[0] | Should -BeTrue -Because 'the window closes while no action runs'
        Get-FolderState ([IO.Path]::Combine($appData, 'Hollowmere')) | Should -BeExactly $before
    }
}

Describe 'Start-up without APPDATA' {
    # .NET removes a process variable that is set to the empty text, so both rows
    # reach the script as an unset variable.
    It 'ends the script where ConfigDir is set, before the window exists, when APPDATA is <Case>' -ForEach @(
        @{ Case = 'unset'; Value = $null }
        @{ Case = 'empty'; Value = '' }
    ) {
        $run = Invoke-Launcher -Environment @{ APPDATA = $Value } -AllowScriptError -Scenario { 'window shown' }
        $run.ScriptError | Should -Not -BeNullOrEmpty
        $run.ScriptError.InvocationInfo.Line | Should -Match '\bConfigDir\b'
        $run.Window | Should -BeNullOrEmpty
        $run.Output | Should -BeNullOrEmpty
    }
}
