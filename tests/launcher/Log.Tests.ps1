# The launcher log (%APPDATA%\Hollowmere\launcher.log): the lines a CHECK, an
# APPLY with a failing download and a PLAY leave, the exception chain of a
# failure, rotation at its limit, a log that cannot be written, and the
# warning box that names it. Run with SSL_CERT_FILE pointing at the test CA.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'e2e', 'GameFixture.psm1')) -Force
    . ([IO.Path]::Combine($PSScriptRoot, 'fixtures', 'PatchFixtures.ps1'))

    $publishRoot = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-log-' + [Guid]::NewGuid().ToString('N'))
    [void][IO.Directory]::CreateDirectory($publishRoot)
    $tree = Publish-PatchTree -Root $publishRoot -Version '4.8.2' -Files ([ordered]@{
        'data/a.pak' = 3000
        'data/b.pak' = 2000
        'same.pak'   = 500
    })
    $published = @{}
    foreach ($e in $tree.Entries) { $published[$e.path] = $e }
    # The second download is refused.
    $server = Start-ProgrammableServer -Routes (New-TreeRoutes $tree -Override @{ 'data/b.pak' = @{ Status = 403 } })
    $script:Started = [Collections.Generic.List[object]]::new()
    $launcherLines = [IO.File]::ReadAllLines((Get-LauncherPath))

    function Get-LogPath($run) { [IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher.log') }

    # The log's events, without their times; every line must start with one
    # inside the run.
    function Read-Log([string]$path, [datetime]$from, [datetime]$to) {
        $events = New-Object 'System.Collections.Generic.List[string]'
        foreach ($line in [IO.File]::ReadAllLines($path, [Text.Encoding]::UTF8)) {
            $line | Should -Match '^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} UTC  \S'
            $time = [DateTime]::ParseExact($line.Substring(0, 23), 'yyyy-MM-dd HH:mm:ss.fff', [Globalization.CultureInfo]::InvariantCulture,
                [Globalization.DateTimeStyles]'AssumeUniversal, AdjustToUniversal')
            $time | Should -BeGreaterOrEqual $from.AddMilliseconds(-1)
            $time | Should -BeLessOrEqual $to
            $events.Add($line.Substring(29))
        }
        , $events.ToArray()
    }

    # CHECK, then APPLY UPDATES, on a folder where data/a.pak is outdated,
    # data/b.pak missing and same.pak up to date; what the player sees.
    function Invoke-CheckAndApply([string]$game, [hashtable]$environment = @{}) {
        $run = Invoke-Launcher -Environment $environment -Scenario {
            Use-PatchServer $server.BaseUri
            Send-Text $txtPath $game
            Send-Click $btnCheck
            Send-Click $btnUpdate
            @{ Planned = $script:Planned.Count; Progress = $progress.Value; Update = $btnUpdate.Enabled }
        }
        $run
    }

    function New-LogGame([string]$name) {
        New-GameFolder -Path ([IO.Path]::Combine($TestDrive, $name)) -Files ([ordered]@{
            'data/a.pak' = 2500
            'same.pak'   = $published['same.pak'].Bytes
        })
    }

    $secondsPattern = '\d+\.\d{3}'
}

AfterAll {
    $script:Started | Wait-ClientExit
    Stop-AllTestServers
    Remove-Item -LiteralPath $publishRoot -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'The launcher log' {
    It 'records the start, a CHECK with its result and an APPLY whose second download fails' {
        $game = New-LogGame 'game'
        $from = [DateTime]::UtcNow
        $run = Invoke-CheckAndApply $game
        $events = Read-Log (Get-LogPath $run) $from ([DateTime]::UtcNow)

        $dotnet = [System.Runtime.InteropServices.RuntimeInformation]::FrameworkDescription
        $platform = "PowerShell $($PSVersionTable.PSVersion), $dotnet, $([Environment]::OSVersion.VersionString)"
        $failure = $run.Controls['lblStatus'].Text
        $failure | Should -BeLike 'ERROR: *'
        $batch = @(Get-ChildItem -LiteralPath ([IO.Path]::Combine($game, '.hollowmere-backups')) -Directory)[0].Name
        $backup = [IO.Path]::Combine($game, '.hollowmere-backups', $batch, 'data', 'a.pak')

        $events.Count | Should -Be 11
        $events[0] | Should -BeExactly "start: launcher 0.1.0, $platform, host hollowmere.example, LAN server 192.168.77.10, updates are not signed"
        $events[1] | Should -BeExactly 'action Check-Updates started'
        $events[2] | Should -BeExactly 'check: manifest 4.8.2, 3 entries, 2 planned, 5000 bytes planned'
        $events[3] | Should -Match "^action Check-Updates succeeded in $secondsPattern s$"
        $events[4] | Should -BeExactly 'action Apply-Updates started'
        $events[5] | Should -Match "^free space: 5000 bytes to download, [1-9][0-9]* bytes free in $([regex]::Escape($game))$"
        $events[6] | Should -Match "^download data/a\.pak: 3000 bytes in $secondsPattern s$"
        $events[7] | Should -BeExactly "backup data/a.pak to $backup"
        $events[8] | Should -BeExactly 'install data/a.pak'
        $events[9] | Should -Match "^download data/b\.pak failed after $secondsPattern s$"
        # The failure: what the player saw, the chain of exceptions, and the
        # script line it came from with the function that holds it.
        $events[10] | Should -Match "^action Apply-Updates failed in $secondsPattern s: \S+Exception: .+ \[at script line (\d+) in ([\w-]+): (.+)\]$"
        $events[10] | Should -Match ([regex]::Escape($failure.Substring('ERROR: '.Length)))
        $events[10] -match '\[at script line (\d+) in ([\w-]+): (.+)\]$' | Should -BeTrue
        $at = [int]$Matches[1]
        $fn = $Matches[2]
        $launcherLines[$at - 1].Trim() | Should -BeExactly $Matches[3]
        $ast = [Management.Automation.Language.Parser]::ParseFile((Get-LauncherPath), [ref]$null, [ref]$null)
        $holder = @($ast.FindAll({ param($n) $n -is [Management.Automation.Language.FunctionDefinitionAst] -and $n.Name -eq $fn }, $true))
        $holder.Count | Should -Be 1 -Because "$fn is a function of the script"
        $at | Should -BeGreaterOrEqual $holder[0].Extent.StartLineNumber
        $at | Should -BeLessOrEqual $holder[0].Extent.EndLineNumber
        $events[10] | Should -Match '403'
    }

    It 'records a PLAY: the action, the client started with its arguments and process id' {
        $game = New-GameFolder ([IO.Path]::Combine($TestDrive, 'play'))
        $from = [DateTime]::UtcNow
        $run = Invoke-Launcher -Environment @{ HOLLOWMERE_CLIENT_MARK = 'log' } -Scenario {
            $script:HostBase = 'https://localhost:4443'
            Send-Text $txtPath $game
            Send-Click $btnPlay
        }
        $record = Get-ClientRecord $game -WaitSeconds 10
        $record | Should -Not -BeNullOrEmpty
        $script:Started.Add($record)
        $events = Read-Log (Get-LogPath $run) $from ([DateTime]::UtcNow)

        $client = [IO.Path]::Combine($game, 'bin64', 'vesk.bin')
        $events.Count | Should -Be 4
        $events[1] | Should -BeExactly 'action Launch-Game started'
        $events[2] | Should -BeExactly "launch: $client -ip:127.0.0.1 -port:2106 -loginex -st -webshopevent:2, PID $($record.Pid)"
        $events[3] | Should -Match "^action Launch-Game succeeded in $secondsPattern s$"
    }

    It 'keeps every level of an exception chain with its type, and the line that raised it' {
        $from = [DateTime]::UtcNow
        $run = Invoke-Launcher -Scenario {
            Invoke-Safe {
                throw (New-Object InvalidOperationException 'Outer text.', (New-Object IO.IOException "Inner`r`ntext."))
            }
        }
        $events = Read-Log (Get-LogPath $run) $from ([DateTime]::UtcNow)
        $events[-1] | Should -Match ("^action throw .+ failed in $secondsPattern s: " +
            [regex]::Escape('System.InvalidOperationException: Outer text. ---> System.IO.IOException: Inner text. [at script line ') +
            '\d+ in <ScriptBlock>: throw \(New-Object InvalidOperationException .+\)\]$')
    }

    It 'records a failure outside the guarded actions: <Case>' -ForEach @(
        @{ Case = 'settings that cannot be read'; Prefix = 'settings not loaded'
            Setup = { param($folder) [IO.File]::WriteAllText([IO.Path]::Combine($folder, 'launcher-settings.json'), 'not json') }
            Scenario = { } }
        @{ Case = 'a BROWSE whose save fails'; Prefix = 'BROWSE: settings not saved'
            Setup = { param($folder) [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($folder, 'launcher-settings.json')) }
            Scenario = { Add-FolderAnswer ([IO.Path]::Combine($TestDrive, 'chosen')); Send-Click $btnBrowse } }
        @{ Case = 'a page the system cannot open'; Prefix = 'page /shop not opened'
            Setup = { }
            Scenario = { Send-Click $btnShop } }
    ) {
        function Start-Process { throw 'No application is associated with this address.' }
        $appData = [IO.Path]::Combine($TestDrive, "outside $Case")
        $folder = [IO.Path]::Combine($appData, 'Hollowmere')
        [void][IO.Directory]::CreateDirectory($folder)
        & $Setup $folder
        $from = [DateTime]::UtcNow
        $run = Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario $Scenario
        $events = Read-Log ([IO.Path]::Combine($folder, 'launcher.log')) $from ([DateTime]::UtcNow)
        $events.Count | Should -Be 2
        $events[1] | Should -Match ('^' + [regex]::Escape($Prefix) + ': [\w.]+Exception: .+ \[at script line \d+ in [\w<>-]+: .+\]$')
    }

    It 'rotation: a log that <Case>' -ForEach @(
        @{ Case = 'would pass 1 MiB moves to launcher.log.1, replacing the older one'; Fill = 1048576 - 20; Moves = $true }
        @{ Case = 'stays below 1 MiB grows in place'; Fill = 1048576 - 4000; Moves = $false }
    ) {
        $appData = [IO.Path]::Combine($TestDrive, "rotate $Moves")
        $folder = [IO.Path]::Combine($appData, 'Hollowmere')
        [void][IO.Directory]::CreateDirectory($folder)
        $log = [IO.Path]::Combine($folder, 'launcher.log')
        $older = $log + '.1'
        $filled = ('x' * 99 + "`n") * [Math]::Floor($Fill / 100) + 'y' * ($Fill % 100)
        [IO.File]::WriteAllText($log, $filled)
        [IO.File]::WriteAllText($older, 'the older log')

        $run = Invoke-Launcher -Environment @{ APPDATA = $appData }

        $text = [IO.File]::ReadAllText($log)
        if ($Moves) {
            [IO.File]::ReadAllText($older) -ceq $filled | Should -BeTrue -Because 'the full log moved as it was'
            $text | Should -Match '^\S+ \S+ UTC  start: launcher 0\.1\.0, [^\r\n]+\r\n\z'
        } else {
            [IO.File]::ReadAllText($older) | Should -BeExactly 'the older log'
            $text.Substring(0, $Fill) -ceq $filled | Should -BeTrue -Because 'the log grew at its end'
            $text.Substring($Fill) | Should -Match '^\S+ \S+ UTC  start: launcher 0\.1\.0, [^\r\n]+\r\n\z'
        }
        (New-Object IO.FileInfo $log).Length | Should -BeLessOrEqual 1048576
    }

    It 'rotation while APPLY keeps the log open: no line lost or split, the rest in a new launcher.log' {
        # A first run gives the length of the lines up to APPLY's first
        # download line; the second starts with a log filled so that this
        # line passes 1 MiB (folder names of equal length keep the lines so).
        $firstFrom = [DateTime]::UtcNow
        $first = Invoke-CheckAndApply (New-LogGame 'rotate-1')
        $firstEvents = Read-Log (Get-LogPath $first) $firstFrom ([DateTime]::UtcNow)
        $firstLines = [IO.File]::ReadAllLines((Get-LogPath $first), [Text.Encoding]::UTF8)
        $firstLines[6] | Should -Match '^\S+ \S+ UTC  download data/a\.pak: '
        $ahead = 0
        foreach ($line in $firstLines[0..5]) { $ahead += [Text.Encoding]::UTF8.GetByteCount($line) + 2 }
        $appData = [IO.Path]::Combine($TestDrive, 'rotate during apply')
        $folder = [IO.Path]::Combine($appData, 'Hollowmere')
        [void][IO.Directory]::CreateDirectory($folder)
        $log = [IO.Path]::Combine($folder, 'launcher.log')
        $fill = 1048576 - $ahead - 10
        $filled = ('x' * 99 + "`n") * [Math]::Floor($fill / 100) + 'y' * ($fill % 100) + "`r`n"
        [IO.File]::WriteAllText($log, $filled)

        $from = [DateTime]::UtcNow
        $run = Invoke-CheckAndApply (New-LogGame 'rotate-2') @{ APPDATA = $appData }

        $older = [IO.File]::ReadAllText($log + '.1', [Text.Encoding]::UTF8)
        $older.StartsWith($filled, [StringComparison]::Ordinal) | Should -BeTrue -Because 'the full log moved as it was'
        [IO.File]::WriteAllText([IO.Path]::Combine($TestDrive, 'older-tail.log'), $older.Substring($filled.Length))
        $moved = Read-Log ([IO.Path]::Combine($TestDrive, 'older-tail.log')) $from ([DateTime]::UtcNow)
        $rest = Read-Log $log $from ([DateTime]::UtcNow)
        $moved.Count | Should -Be 6 -Because 'the lines before the download line stayed in the moved log'
        $rest[0] | Should -Match '^download data/a\.pak: ' -Because 'the line that passed 1 MiB went into the new log'
        ($moved + $rest).Count | Should -Be $firstEvents.Count
        for ($i = 0; $i -lt $firstEvents.Count; $i++) {
            ($moved + $rest)[$i].Split(' ')[0] | Should -BeExactly $firstEvents[$i].Split(' ')[0]
        }
        (New-Object IO.FileInfo ($log + '.1')).Length | Should -BeLessOrEqual 1048576
    }

    It 'changes nothing else when the log cannot be written (<Case>)' -ForEach @(
        @{ Case = 'launcher.log is a folder'; Block = { param($folder) [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($folder, 'launcher.log', 'x')) } }
        @{ Case = 'launcher.log is full and launcher.log.1 a folder'; Block = {
                param($folder)
                [IO.File]::WriteAllText([IO.Path]::Combine($folder, 'launcher.log'), 'z' * 1048576)
                [void][IO.Directory]::CreateDirectory([IO.Path]::Combine($folder, 'launcher.log.1', 'x'))
            }
        }
    ) {
        # What the log's place holds: a folder, a file of some length, or nothing.
        function Get-LogState([string]$folder) {
            $log = [IO.Path]::Combine($folder, 'launcher.log')
            if ([IO.Directory]::Exists($log)) { return 'folder' }
            if ([IO.File]::Exists($log)) { return "file of $((New-Object IO.FileInfo $log).Length) bytes" }
            'nothing'
        }
        $results = foreach ($blocked in $false, $true) {
            $appData = [IO.Path]::Combine($TestDrive, "appdata $Case $blocked")
            $folder = [IO.Path]::Combine($appData, 'Hollowmere')
            [void][IO.Directory]::CreateDirectory($folder)
            if ($blocked) { & $Block $folder }
            $logBefore = Get-LogState $folder
            $game = New-LogGame "game $Case $blocked"
            $run = Invoke-CheckAndApply $game @{ APPDATA = $appData }
            @{
                Statuses = @($run.Journal | Where-Object { $_.Name -eq 'lblStatus' -and $_.Member -eq 'Text' } | ForEach-Object Value)
                Boxes    = @($run.MessageBoxes | ForEach-Object { $_.Text.Replace($appData, '<APPDATA>') })
                State    = $run.Output[0]
                Files    = @(foreach ($p in 'data/a.pak', 'data/b.pak', 'same.pak') {
                        $f = Get-GameFile $game $p
                        if ([IO.File]::Exists($f)) { Get-Sha256Hex -LiteralPath $f } else { 'missing' }
                    })
                Settings = [IO.File]::Exists([IO.Path]::Combine($folder, 'launcher-settings.json'))
                LogBefore = $logBefore
                LogAfter  = Get-LogState $folder
            }
        }
        $normal, $blocked = $results
        $normal.LogAfter | Should -BeLike 'file of *'
        $blocked.LogAfter | Should -BeExactly $blocked.LogBefore -Because 'nothing could be written'
        $blocked.Statuses | Should -Be $normal.Statuses
        $blocked.Statuses[-1] | Should -BeLike 'ERROR: *'
        $blocked.Boxes | Should -Be $normal.Boxes
        $blocked.State.Planned | Should -Be $normal.State.Planned
        $blocked.State.Progress | Should -Be $normal.State.Progress
        $blocked.State.Update | Should -Be $normal.State.Update
        $blocked.Files | Should -Be $normal.Files
        $blocked.Settings | Should -BeTrue
    }

    It 'is named in the warning box of a failure, in a paragraph after the message; the status line keeps the message alone' {
        $run = Invoke-Launcher -Scenario { Invoke-Safe { throw 'Something failed.' } }
        $log = [IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher.log')
        $run.Controls['lblStatus'].Text | Should -BeExactly 'ERROR: Something failed.'
        $run.MessageBoxes.Count | Should -Be 1
        $run.MessageBoxes[0].Text | Should -BeExactly "Something failed.`r`n`r`nDetails are in the launcher log: $log"
    }
}
