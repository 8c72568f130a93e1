# PLAY: Launch-Game on a fixture game folder whose bin64/vesk.bin is a stand-in
# client that records how it was started (tests/e2e/GameFixture.psm1).

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'e2e', 'GameFixture.psm1')) -Force

    $script:Started = [Collections.Generic.List[object]]::new()
    # The resolver's own failure for a name that does not exist, as a script sees it.
    # (without PowerShell's "Exception calling ..." around it).
    $script:NoSuchHostMessage = try { [void][Net.Dns]::GetHostAddresses('no-such-host.invalid'); $null } catch { $_.Exception.InnerException.Message }

    function Read-SavedSettings($run) {
        $file = [IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher-settings.json')
        if (-not [IO.File]::Exists($file)) { return $null }
        [IO.File]::ReadAllText($file) | ConvertFrom-Json
    }

    # Processes now running the stand-in of this game folder.
    function Get-ClientProcessId([string]$gameRoot) {
        $client = [IO.Path]::Combine($gameRoot, 'bin64', 'vesk.bin')
        foreach ($dir in [IO.Directory]::GetDirectories('/proc')) {
            $id = [IO.Path]::GetFileName($dir)
            if ($id -notmatch '^\d+$') { continue }
            try { $cmdline = [IO.File]::ReadAllText("$dir/cmdline") } catch { continue }
            if ($cmdline.Split([char]0) -contains $client) { [int]$id }
        }
    }

    function Get-Journal($run, [string]$name, [string]$member) {
        @($run.Journal | Where-Object { $_.Name -eq $name -and $_.Member -eq $member })
    }
}

AfterAll {
    $script:Started | Wait-ClientExit
}

Describe 'Launch-Game starting the client' {
    It 'starts bin64/vesk.bin for <Case> with -ip:<Address>, then closes the window' -ForEach @(
        @{ Case = 'the public name of a test build with a port'; PublicBase = 'https://localhost:4443'; Lan = $false; LanAddress = $null; Address = '127.0.0.1' }
        # The public name cannot be resolved: a lookup of it would fail the launch.
        @{ Case = 'the LAN box ticked'; PublicBase = 'https://no-such-host.invalid'; Lan = $true; LanAddress = '10.11.12.13'; Address = '10.11.12.13' }
    ) {
        $gameRoot = New-GameFolder ([IO.Path]::Combine($TestDrive, "VESK 4.8 $Address"))
        $mark = [Guid]::NewGuid().ToString('N')
        $run = Invoke-Launcher -Environment @{ HOLLOWMERE_CLIENT_MARK = $mark } -Scenario {
            $script:HostBase = $PublicBase
            if ($LanAddress) { $script:LanServer = $LanAddress }
            Send-Text $txtPath $gameRoot
            if ($Lan) { Send-Click $chkLan }
            Send-Click $btnPlay
            @{ Busy = $script:Busy; Closed = $window.IsClosed; ClosedBy = $window.ClosedBy }
        }
        $record = Get-ClientRecord $gameRoot -WaitSeconds 10
        $record | Should -Not -BeNullOrEmpty -Because 'the stand-in client leaves a record when it runs'
        $script:Started.Add($record)

        $record.Arguments | Should -Be @("-ip:$Address", '-port:2106', '-loginex', '-st', '-webshopevent:2')
        $record.ArgumentCount | Should -Be 5
        $record.WorkingDirectory | Should -BeExactly $gameRoot
        $record.Marker | Should -BeExactly $mark -Because 'the client gets the launcher''s environment'
        # Started directly: no shell or file-association handler in between.
        $record.ParentPid | Should -Be $PID

        $statusTexts = @(Get-Journal $run 'lblStatus' 'Text')
        $startedText = $statusTexts[-1]
        $startedText.Value | Should -BeExactly "Game started (PID $($record.Pid)). Have fun in Duneholt!"
        $run.MessageBoxes | Should -BeNullOrEmpty

        # Busy is false before the close, so the closing rule lets it pass at once.
        $out = $run.Output[0]
        $out.Closed | Should -BeTrue
        $out.ClosedBy | Should -Be 'close'
        $out.Busy | Should -BeFalse
        $close = Get-Journal $run 'Form' 'Close'
        $closed = Get-Journal $run 'Form' 'Closed'
        $close.Count | Should -Be 1
        $closed.Count | Should -Be 1
        Get-Journal $run 'Form' 'CloseRefused' | Should -BeNullOrEmpty
        $close[0].Seq | Should -BeGreaterThan $startedText.Seq
        $closed[0].Seq | Should -BeGreaterThan $close[0].Seq
        # The guard's last step still runs after the close.
        $enabled = @($run.Journal | Where-Object { $_.Name -eq 'btnPlay' -and $_.Member -eq 'Enabled' -and $_.Value })
        $enabled[-1].Seq | Should -BeGreaterThan $closed[0].Seq

        $saved = Read-SavedSettings $run
        $saved.gamePath | Should -BeExactly $gameRoot
        $saved.lanMode | Should -Be $Lan
    }

    It 'closes the window all the same after a close request that arrives while the start is reported' {
        $gameRoot = New-GameFolder ([IO.Path]::Combine($TestDrive, 'close-during-start'))
        $run = Invoke-Launcher -Scenario {
            $script:HostBase = 'https://localhost'
            Send-Text $txtPath $gameRoot
            # The first message pump of a launch is the status line of the start.
            Register-PumpEvent 1 -CloseRequest
            $mark = Get-BenchSequence
            Send-Click $btnPlay
            @{ Cancel = $script:Cancel; Closed = $window.IsClosed; Mark = $mark }
        }
        $record = Get-ClientRecord $gameRoot -WaitSeconds 10
        $script:Started.Add($record)
        $record | Should -Not -BeNullOrEmpty

        $run.Output[0].Cancel | Should -BeTrue
        $run.Output[0].Closed | Should -BeTrue
        $events = @($run.Journal | Where-Object Seq -gt $run.Output[0].Mark | Where-Object {
                ($_.Name -eq 'Form' -and $_.Member -in 'CloseRequest', 'CloseRefused', 'Close', 'Closed') -or
                ($_.Name -eq 'lblStatus' -and $_.Member -eq 'Text') })
        @($events | ForEach-Object { if ($_.Member -eq 'Text') { $_.Value } else { $_.Member } }) | Should -Be @(
            "Game started (PID $($record.Pid)). Have fun in Duneholt!"
            'CloseRequest'
            'Cancel requested; finishing the current safe operation...'
            'CloseRefused'
            'Close'
            'Closed'
        )
    }
}

Describe 'Launch-Game refusing or failing' {
    It 'reports <Case>, starts nothing and keeps the window open' -ForEach @(
        @{ Case = 'an empty path box'; PathText = ''; Pending = $false; Lan = $false; PublicBase = 'https://localhost'
            Message = 'Select an existing VESK game directory first.'; SavesSettings = $false }
        @{ Case = 'pending updates'; PathText = 'game'; Pending = $true; Lan = $true; PublicBase = 'https://localhost'
            Message = 'Updates are pending. Click APPLY UPDATES before playing.'; SavesSettings = $true }
        @{ Case = 'a public name with IPv6 addresses only'; PathText = 'game'; Pending = $false; Lan = $false; PublicBase = 'https://[::1]:4443'
            Message = 'Cannot resolve Hollowmere server IPv4 address.'; SavesSettings = $true }
        @{ Case = 'a public name that does not exist'; PathText = 'game'; Pending = $false; Lan = $false; PublicBase = 'https://no-such-host.invalid'
            Message = 'resolver'; SavesSettings = $true }
        @{ Case = 'a client file that cannot be run'; PathText = 'game'; Pending = $false; Lan = $false; PublicBase = 'https://localhost'
            NotExecutable = $true; Pattern = 'Permission denied'; SavesSettings = $true }
    ) {
        $gameRoot = New-GameFolder ([IO.Path]::Combine($TestDrive, "game $([Guid]::NewGuid().ToString('N').Substring(0, 6))")) -NotExecutable:([bool]$NotExecutable)
        $typed = if ($PathText) { $gameRoot } else { '' }
        $run = Invoke-Launcher -Scenario {
            $script:HostBase = $PublicBase
            Send-Text $txtPath $typed
            # After the typing, which drops any plan.
            if ($Pending) {
                $script:Planned.Add([pscustomobject]@{ path = 'data/duneholt.pak'; target = ''; size = 1; sha256 = ''; blob = '' })
            }
            if ($Lan) { Send-Click $chkLan }
            Send-Click $btnPlay
            @{ Status = $lblStatus.Text; Busy = $script:Busy; Closed = $window.IsClosed; Play = $btnPlay.Enabled; Check = $btnCheck.Enabled }
        }
        $out = $run.Output[0]
        $expected = if ($Message -eq 'resolver') { $script:NoSuchHostMessage } else { $Message }
        if ($Pattern) {
            $expected = $out.Status -replace '^ERROR: ', ''
            $expected | Should -Match $Pattern
            $expected | Should -Match ([regex]::Escape([IO.Path]::Combine($gameRoot, 'bin64', 'vesk.bin')))
        }
        if ($Message -eq 'resolver') {
            $expected | Should -Not -BeNullOrEmpty
            $expected | Should -Not -Match 'Cannot resolve Hollowmere server'
        }
        $out.Status | Should -BeExactly "ERROR: $expected"
        $run.MessageBoxes.Count | Should -Be 1
        $run.MessageBoxes[0].Text | Should -BeExactly (Get-FailureBoxText $expected $run)
        $run.MessageBoxes[0].Caption | Should -BeExactly 'Hollowmere Launcher'
        $run.MessageBoxes[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Warning)

        $out.Closed | Should -BeFalse
        $out.Busy | Should -BeFalse
        $out.Play | Should -BeTrue
        $out.Check | Should -BeTrue
        Get-Journal $run 'Form' 'Close' | Should -BeNullOrEmpty
        Get-ClientRecord $gameRoot | Should -BeNullOrEmpty

        # Saved as soon as the folder is valid, before anything that can fail later.
        $saved = Read-SavedSettings $run
        if ($SavesSettings) {
            $saved.gamePath | Should -BeExactly $gameRoot
            $saved.lanMode | Should -Be $Lan
        } else {
            $saved | Should -BeNullOrEmpty
        }
    }
}

Describe 'Detach-StdHandles' {
    It 'is called by Launch-Game once, before the client is started' {
        $gameRoot = New-GameFolder ([IO.Path]::Combine($TestDrive, 'detach'))
        $run = Invoke-Launcher -Scenario {
            $calls = [Collections.Generic.List[object]]::new()
            $original = ${function:Detach-StdHandles}
            function script:Detach-StdHandles {
                $calls.Add(@{ Running = @(Get-ClientProcessId $gameRoot); Status = $lblStatus.Text })
                & $original
            }
            $script:HostBase = 'https://localhost'
            Send-Text $txtPath $gameRoot
            $before = $lblStatus.Text
            Send-Click $btnPlay
            @{ Calls = $calls.ToArray(); StatusBefore = $before }
        }
        $record = Get-ClientRecord $gameRoot -WaitSeconds 10
        $script:Started.Add($record)
        $record | Should -Not -BeNullOrEmpty

        $out = $run.Output[0]
        $out.Calls.Count | Should -Be 1
        $out.Calls[0].Running | Should -BeNullOrEmpty -Because 'no client may be running yet when the handles are detached'
        $out.Calls[0].Status | Should -BeExactly $out.StatusBefore
    }

    It 'returns at once off Windows, without loading its native declarations' {
        $run = Invoke-Launcher -Scenario {
            $result = @(Detach-StdHandles)
            @{ Result = $result; Type = ('Hollowmere.StdHandles' -as [type]) }
        }
        [Environment]::OSVersion.Platform | Should -Not -Be ([PlatformID]::Win32NT)
        $run.Output[0].Result | Should -BeNullOrEmpty
        $run.Output[0].Type | Should -BeNullOrEmpty
    }

    It 'declares GetStdHandle and SetHandleInformation from kernel32 in C# that compiles' {
        # The Windows branch cannot run here; compiling its declarations and
        # matching the type name it calls catches what only Windows would show.
        $ast = [Management.Automation.Language.Parser]::ParseFile((Get-LauncherPath), [ref]$null, [ref]$null)
        $function = $ast.Find({ param($n) $n -is [Management.Automation.Language.FunctionDefinitionAst] -and $n.Name -eq 'Detach-StdHandles' }, $true)
        $addType = $function.Find({ param($n) $n -is [Management.Automation.Language.CommandAst] -and $n.GetCommandName() -eq 'Add-Type' }, $true)
        $bound = [Management.Automation.Language.StaticParameterBinder]::BindCommand($addType, $true)
        $namespace = $bound.BoundParameters['Namespace'].ConstantValue
        $name = $bound.BoundParameters['Name'].ConstantValue
        $definition = $bound.BoundParameters['MemberDefinition'].ConstantValue
        $definition | Should -Not -BeNullOrEmpty

        # The calls, and the test that skips a second Add-Type, name the type that Add-Type makes.
        $calls = @($function.FindAll({ param($n) $n -is [Management.Automation.Language.InvokeMemberExpressionAst] -and $n.Static }, $true) |
                Where-Object { $_.Member.Value -in 'GetStdHandle', 'SetHandleInformation' })
        $calls.Count | Should -Be 2
        @($calls | ForEach-Object { $_.Expression.TypeName.FullName }) | Should -Be @("$namespace.$name", "$namespace.$name")
        $probe = $function.Find({ param($n) $n -is [Management.Automation.Language.BinaryExpressionAst] -and $n.Operator -eq 'As' }, $true)
        $probe.Left.Value | Should -BeExactly "$namespace.$name"

        $type = Add-Type -Namespace 'LaunchTests' -Name ('StdHandles' + [Guid]::NewGuid().ToString('N')) -MemberDefinition $definition -PassThru
        $getStd = $type.GetMethod('GetStdHandle')
        $setInfo = $type.GetMethod('SetHandleInformation')
        $getStd.IsStatic | Should -BeTrue
        $getStd.ReturnType | Should -Be ([IntPtr])
        @($getStd.GetParameters().ParameterType) | Should -Be @([int])
        $setInfo.ReturnType | Should -Be ([bool])
        @($setInfo.GetParameters().ParameterType) | Should -Be @([IntPtr], [int], [int])
        foreach ($method in $getStd, $setInfo) {
            $import = @($method.GetCustomAttributes([Runtime.InteropServices.DllImportAttribute], $false))
            $import.Count | Should -Be 1
            $import = $import[0]
            $import.Value | Should -Be 'kernel32.dll'
            $import.SetLastError | Should -BeTrue
        }
    }
}
