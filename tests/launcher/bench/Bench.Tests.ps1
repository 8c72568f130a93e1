# The bench itself: the stand-in forms layer and Invoke-Launcher. Most cases run a
# small script of their own that uses the forms API the way the launcher does.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'LauncherBench.psm1')) -Force

    $toy = [IO.Path]::Combine($TestDrive, 'toy', 'Toy.ps1')
    [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($toy))
    [IO.File]::WriteAllText($toy, @'
$ErrorActionPreference = 'Stop'
if (-not ('System.Windows.Forms.Form' -as [type])) { Add-Type -AssemblyName System.Windows.Forms }
[System.Windows.Forms.Application]::EnableVisualStyles()
$script:Busy = $false
$script:Clicks = 0
function Get-Greeting([string]$name) { "hello $name" }
$window = New-Object System.Windows.Forms.Form
$window.Font = New-Object System.Drawing.Font('Segoe UI', [single]10, [System.Drawing.FontStyle]::Bold)
$btnGo = New-Object System.Windows.Forms.Button
$btnGo.Name = 'btnGo'
$btnGo.Add_Click({ $script:Clicks++; [System.Windows.Forms.Application]::DoEvents() })
$window.Controls.Add($btnGo)
$txtName = New-Object System.Windows.Forms.TextBox
$txtName.Name = 'txtName'
$window.Controls.Add($txtName)
$btnPick = New-Object System.Windows.Forms.Button
$btnPick.Name = 'btnPick'
$btnPick.Add_Click({
    $dialog = New-Object System.Windows.Forms.FolderBrowserDialog
    $dialog.Description = 'Pick one'
    if ($dialog.ShowDialog($window) -eq [System.Windows.Forms.DialogResult]::OK) { $txtName.Text = $dialog.SelectedPath }
    $dialog.Dispose()
})
$window.Controls.Add($btnPick)
$window.Add_FormClosing({ param($sender, $e) if ($script:Busy) { $e.Cancel = $true } })
[void]$window.ShowDialog()
"after: busy=$script:Busy clicks=$script:Clicks"
$window.Dispose()
'@)
}

Describe 'The font stand-in' {
    # Type names in code parsed before the bench loaded stay bound to the real
    # type, so each form is parsed here, as the launcher is when it runs.
    It 'is what <Code> creates' -ForEach @(
        @{ Code = "New-Object System.Drawing.Font('Segoe UI', [single]10, [System.Drawing.FontStyle]::Bold)" }
        @{ Code = "[System.Drawing.Font]::new('Segoe UI', [single]10, [System.Drawing.FontStyle]::Bold)" }
        @{ Code = "New-Object -TypeName System.Drawing.Font -ArgumentList 'Segoe UI', 10, ([System.Drawing.FontStyle]::Bold)" }
    ) {
        $font = & ([scriptblock]::Create($Code))
        $font | Should -BeOfType ([FormsBench.FakeFont])
        $font.Name | Should -Be 'Segoe UI'
        $font.Size | Should -Be 10
        $font.Style | Should -Be ([System.Drawing.FontStyle]::Bold)
    }

    It 'is what a script file compiled after loading the bench gets' {
        $run = Invoke-Launcher -Path $toy -Scenario { $window.Font }
        $run.Output[0] | Should -BeOfType ([FormsBench.FakeFont])
        $run.Output[0].Style | Should -Be ([System.Drawing.FontStyle]::Bold)
    }
}

Describe 'Invoke-Launcher scoping' {
    It 'runs the scenario inside the script''s scope, beside the caller''s variables' {
        $fromTest = 'caller value'
        $run = Invoke-Launcher -Path $toy -Scenario {
            $script:Busy = 'set by scenario'
            @{ Greeting = Get-Greeting 'bench'; Caller = $fromTest; Button = $btnGo.Name }
        }
        $run.Output[0].Greeting | Should -Be 'hello bench'
        $run.Output[0].Caller | Should -Be 'caller value'
        $run.Output[0].Button | Should -Be 'btnGo'
        # The script went on after ShowDialog and saw what the scenario set.
        $run.ScriptOutput | Should -Be 'after: busy=set by scenario clicks=0'
        $run.Variables.Busy | Should -Be 'set by scenario'
    }

    It 'gives each run its own APPDATA and puts the old one back' {
        $before = $env:APPDATA
        $first = Invoke-Launcher -Path $toy -Scenario { $env:APPDATA }
        $second = Invoke-Launcher -Path $toy -Scenario { $env:APPDATA }
        $first.Output[0] | Should -Not -Be $second.Output[0]
        $first.Output[0] | Should -BeLike "$TestDrive*"
        $env:APPDATA | Should -Be $before
        $given = Invoke-Launcher -Path $toy -Environment @{ APPDATA = 'C:\given' } -Scenario { $env:APPDATA }
        $given.Output[0] | Should -Be 'C:\given'
    }

    It 'runs a stamped copy of the launcher' {
        $copy = New-LauncherCopy -Destination ([IO.Path]::Combine($TestDrive, 'stamped', 'HollowmereLauncher.ps1')) -Edit {
            param($text)
            $text.Replace("`$script:CurrentVersion = '0.1.0'", "`$script:CurrentVersion = '0.1.0-stamped'")
        }
        [IO.File]::ReadAllBytes($copy)[0..2] | Should -Be @(0xEF, 0xBB, 0xBF)
        $run = Invoke-Launcher -Path $copy -Scenario { $script:CurrentVersion }
        $run.Output[0] | Should -Be '0.1.0-stamped'
        $run.Path | Should -Be $copy
    }
}

Describe 'User input on the bench' {
    It 'runs click handlers only while the button is enabled' {
        $run = Invoke-Launcher -Path $toy -Scenario {
            $a = Send-Click $btnGo -PassThru
            $btnGo.Enabled = $false
            $b = Send-Click $btnGo -PassThru
            @($a, $b, $script:Clicks)
        }
        $run.Output | Should -Be @($true, $false, 1)
    }

    It 'closes the window on request unless the closing handler cancels' {
        $run = Invoke-Launcher -Path $toy -Scenario {
            $script:Busy = $true
            $refused = Send-CloseRequest -PassThru
            $script:Busy = $false
            $closed = Send-CloseRequest -PassThru
            @($refused, $closed, $window.IsClosed)
        }
        $run.Output | Should -Be @($false, $true, $true)
        $run.Window.ClosedBy | Should -Be 'close'
    }

    It 'answers folder dialogs in order, OK with a path or Cancel' {
        $run = Invoke-Launcher -Path $toy -Scenario {
            Add-FolderAnswer '/games/one'
            Add-FolderAnswer -Cancel
            Send-Click $btnPick
            Send-Click $btnPick
            $txtName.Text
        }
        $run.Output[0] | Should -Be '/games/one'
        $run.FolderDialogs.Result | Should -Be @('OK', 'Cancel')
        $run.FolderDialogs[0].Description | Should -Be 'Pick one'
        $run.FolderDialogs[0].Owner | Should -Be $run.Window
    }

    It 'fires a scheduled event inside the Nth DoEvents call from when it was scheduled' {
        $run = Invoke-Launcher -Path $toy -Scenario {
            $log = New-Object System.Collections.Generic.List[string]
            Register-PumpEvent 2 -Script { $log.Add('event') }
            foreach ($i in 1..3) { $log.Add("pump $i"); [System.Windows.Forms.Application]::DoEvents() }
            , $log.ToArray()
        }
        $run.Output[0] | Should -Be @('pump 1', 'pump 2', 'event', 'pump 3')
    }

    It 'delivers a scheduled <Kind> inside a pump' -ForEach @(
        @{ Kind = 'click'; Schedule = { Register-PumpEvent 1 -Click $btnGo }; Check = { $script:Clicks -eq 1 } }
        @{ Kind = 'close request'; Schedule = { Register-PumpEvent 1 -CloseRequest }; Check = { $window.IsClosed } }
        @{ Kind = 'folder choice'; Schedule = { Register-PumpEvent 1 -FolderChoice '/games/two' -Browse $btnPick }; Check = { $txtName.Text -eq '/games/two' } }
        @{ Kind = 'typed text'; Schedule = { Register-PumpEvent 1 -Box $txtName -Text 'typed' }; Check = { $txtName.Text -eq 'typed' } }
    ) {
        $run = Invoke-Launcher -Path $toy -Scenario {
            & $Schedule
            $before = & $Check
            [System.Windows.Forms.Application]::DoEvents()
            @($before, (& $Check))
        }
        $run.Output | Should -Be @($false, $true)
    }

    It 'records message boxes and takes a given answer' {
        $run = Invoke-Launcher -Path $toy -Scenario {
            Add-MessageBoxAnswer -Result No
            [System.Windows.Forms.MessageBox]::Show('Proceed?', 'Toy', [System.Windows.Forms.MessageBoxButtons]::YesNo, [System.Windows.Forms.MessageBoxIcon]::Question)
            [System.Windows.Forms.MessageBox]::Show('Done.', 'Toy', [System.Windows.Forms.MessageBoxButtons]::OK, [System.Windows.Forms.MessageBoxIcon]::Warning)
        }
        $run.Output | Should -Be @('No', 'OK')
        $run.MessageBoxes.Text | Should -Be @('Proceed?', 'Done.')
        $run.MessageBoxes[1].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Warning)
    }
}

Describe 'Invoke-Launcher refusing a run that proves nothing' {
    It 'fails when <Case>' -ForEach @(
        @{ Case = 'a scheduled event never fired'; Scenario = { Register-PumpEvent 5 -Click $btnGo }; Message = '*never fired*' }
        @{ Case = 'a folder answer was never used'; Scenario = { Add-FolderAnswer '/unused' }; Message = '*folder dialog answer*unused*' }
        @{ Case = 'a folder dialog had no answer'; Scenario = { Send-Click $btnPick }; Message = '*gave no answer*' }
        @{ Case = 'a Yes/No box had no answer'; Scenario = { [void][System.Windows.Forms.MessageBox]::Show('?', 'Toy', 'YesNo') }; Message = '*gave no answer*' }
        @{ Case = 'the scenario''s assertion fails'; Scenario = { 1 | Should -Be 2 }; Message = '*Expected 2*' }
        @{ Case = 'an event handler threw'; Scenario = { $btnGo.Add_Click({ throw 'handler broke' }); Send-Click $btnGo }; Message = '*handler broke*' }
    ) {
        { Invoke-Launcher -Path $toy -Scenario $Scenario } | Should -Throw -ExpectedMessage $Message
    }

    It 'hands a handler''s error over when the test allows it' {
        $run = Invoke-Launcher -Path $toy -AllowHandlerErrors -Scenario { $btnGo.Add_Click({ throw 'handler broke' }); Send-Click $btnGo }
        $run.HandlerErrors[0].Exception.Message | Should -BeLike '*handler broke*'
    }

    It 'reports an error that ends the script' {
        $broken = [IO.Path]::Combine($TestDrive, 'broken.ps1')
        [IO.File]::WriteAllText($broken, "`$ErrorActionPreference = 'Stop'`nthrow 'APPDATA is not set'")
        { Invoke-Launcher -Path $broken } | Should -Throw -ExpectedMessage 'APPDATA is not set'
        $run = Invoke-Launcher -Path $broken -AllowScriptError
        $run.ScriptError.Exception.Message | Should -Be 'APPDATA is not set'
    }
}

Describe 'The stand-in controls' {
    It 'validates ProgressBar.Value against the range as set so far' {
        $bar = New-Object System.Windows.Forms.ProgressBar
        $failure = { $bar.Value = 500 } | Should -Throw -PassThru
        $failure.Exception.InnerException | Should -BeOfType ([ArgumentOutOfRangeException])
        $bar.Maximum = 1000
        $bar.Value = 500
        $bar.Value | Should -Be 500
        { $bar.Value = -1 } | Should -Throw
        { $bar.Value = 1001 } | Should -Throw
        $bar.Maximum = 100
        $bar.Value | Should -Be 100
    }

    It 'refuses a transparent background where Windows Forms does' {
        { (New-Object System.Windows.Forms.TextBox).BackColor = [System.Drawing.Color]::Transparent } | Should -Throw
        $label = New-Object System.Windows.Forms.Label
        $label.BackColor = [System.Drawing.Color]::Transparent
        $label.BackColor.A | Should -Be 0
    }

    It 'journals property sets in order, with the control and its name' {
        [FormsBench.Bench]::Reset()
        $button = New-Object System.Windows.Forms.Button
        $button.Name = 'btnX'
        $button.Enabled = $false
        $button.FlatAppearance.BorderSize = 1
        $entries = @([FormsBench.Bench]::Journal)
        $entries.Member | Should -Be @('Name', 'Enabled', 'FlatAppearance.BorderSize')
        $entries[1].Name | Should -Be 'btnX'
        $entries[1].Target | Should -Be $button
        $entries[1].Value | Should -BeFalse
        $entries[2].Seq | Should -BeGreaterThan $entries[1].Seq
    }

    It 'gives the focus at start to the first control in tab order that can take it' {
        [FormsBench.Bench]::Reset()
        [FormsBench.Bench]::Scenario = { }
        $form = New-Object System.Windows.Forms.Form
        $controls = @(
            @{ Type = 'Label'; Tab = 0; Enabled = $true }
            @{ Type = 'Button'; Tab = 1; Enabled = $false }
            @{ Type = 'TextBox'; Tab = 3; Enabled = $true }
            @{ Type = 'Button'; Tab = 2; Enabled = $true }
        ) | ForEach-Object {
            $c = New-Object "System.Windows.Forms.$($_.Type)"
            $c.TabIndex = $_.Tab
            $c.Enabled = $_.Enabled
            $form.Controls.Add($c)
            $c
        }
        [void]$form.ShowDialog()
        $form.ActiveControl | Should -Be $controls[3]
        [FormsBench.Bench]::Reset()
    }
}
