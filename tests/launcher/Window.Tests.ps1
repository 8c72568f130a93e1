# The launcher window: what the script builds on the stand-in forms layer, the
# folder chooser, the link buttons, the closing rule and the start-up order.

BeforeDiscovery {
    # The window's controls in creation order. Where they stand is the window
    # section's alone: the tests hold its properties (inside the window,
    # nothing over what the player reads or uses, reading order, the same
    # layout at every scale), and the Windows stage that their texts fit.
    $Layout = @(
        @{ N = 1; Kind = 'Label'; Name = ''; Text = '✦'; Font = 'Segoe UI 38 Regular'; Fore = 'Gold'; Back = 'Transparent'; Enabled = $true; Extra = @{ AutoSize = $false } }
        @{ N = 2; Kind = 'Label'; Name = ''; Text = 'HOLLOWMERE'; Font = 'Segoe UI 29 Bold'; Fore = 'Ink'; Back = 'Transparent'; Enabled = $true; Extra = @{ AutoSize = $false } }
        @{ N = 3; Kind = 'Label'; Name = ''; Text = 'CLASSIC 4.8  •  GREY HARBOR MARKETPLACE  •  THE WORLD OF DUNEHOLT'; Font = 'Segoe UI 9 Regular'; Fore = 'Gold'; Back = 'Transparent'; Enabled = $true; Extra = @{ AutoSize = $false } }
        @{ N = 4; Kind = 'Panel'; Name = ''; Text = ''; Font = 'window'; Fore = 'Ink'; Back = 'Gold'; Enabled = $true; Extra = @{} }
        @{ N = 5; Kind = 'Label'; Name = ''; Text = 'GAME INSTALLATION FOLDER'; Font = 'Segoe UI 10 Bold'; Fore = 'Gold'; Back = 'Transparent'; Enabled = $true; Extra = @{ AutoSize = $false } }
        @{ N = 6; Kind = 'TextBox'; Name = 'txtPath'; Text = '{SUGGESTED}'; Font = 'window'; Fore = 'Ink'; Back = 'Panel'; Enabled = $true; Extra = @{ BorderStyle = 'FixedSingle'; AccessibleName = 'Game installation folder' } }
        @{ N = 7; Kind = 'Button'; Name = 'btnBrowse'; Text = 'BROWSE'; Font = 'Segoe UI 9 Bold'; Fore = 'Ink'; Back = 'Accent'; Enabled = $true; Extra = @{ FlatStyle = 'Flat'; 'FlatAppearance.BorderSize' = 1 } }
        @{ N = 8; Kind = 'CheckBox'; Name = 'chkLan'; Text = 'Use LAN server ({LAN}) instead of public hostname'; Font = 'window'; Fore = 'Muted'; Back = 'Dark'; Enabled = $true; Extra = @{ Checked = $false } }
        @{ N = 9; Kind = 'Label'; Name = 'lblVersion'; Text = 'GAME PATCH: NOT CHECKED'; Font = 'Segoe UI 12 Bold'; Fore = 'Gold'; Back = 'Transparent'; Enabled = $true; Extra = @{ AutoSize = $false } }
        @{ N = 10; Kind = 'Label'; Name = 'lblStatus'; Text = 'No game found. To install it, click CHECK / REPAIR for the suggested folder, or BROWSE to choose another.'; Font = 'Segoe UI 10 Regular'; Fore = 'Muted'; Back = 'Transparent'; Enabled = $true; Extra = @{ AutoSize = $false } }
        @{ N = 11; Kind = 'ProgressBar'; Name = 'progress'; Text = ''; Font = 'window'; Fore = 'Ink'; Back = 'Dark'; Enabled = $true; Extra = @{ Minimum = 0; Maximum = 1000; Value = 0; AccessibleName = 'Progress' } }
        @{ N = 12; Kind = 'Button'; Name = 'btnCheck'; Text = 'CHECK / REPAIR'; Font = 'Segoe UI 9 Bold'; Fore = 'Ink'; Back = 'Accent'; Enabled = $true; Extra = @{ FlatStyle = 'Flat'; 'FlatAppearance.BorderSize' = 1 } }
        @{ N = 13; Kind = 'Button'; Name = 'btnUpdate'; Text = 'APPLY UPDATES'; Font = 'Segoe UI 9 Bold'; Fore = 'Muted'; Back = 'Panel'; Enabled = $false; Extra = @{ FlatStyle = 'Flat'; 'FlatAppearance.BorderSize' = 1 } }
        @{ N = 14; Kind = 'Button'; Name = 'btnPlay'; Text = 'PLAY VESK  ▶'; Font = 'Segoe UI 9 Bold'; Fore = 'Dark'; Back = 'Gold'; Enabled = $true; Extra = @{ FlatStyle = 'Flat'; 'FlatAppearance.BorderSize' = 1 } }
        @{ N = 15; Kind = 'Button'; Name = 'btnNews'; Text = 'NEWS'; Font = 'Segoe UI 9 Bold'; Fore = 'Ink'; Back = 'Accent'; Enabled = $true; Extra = @{ FlatStyle = 'Flat'; 'FlatAppearance.BorderSize' = 1 } }
        @{ N = 16; Kind = 'Button'; Name = 'btnPatch'; Text = 'PATCH NOTES'; Font = 'Segoe UI 9 Bold'; Fore = 'Ink'; Back = 'Accent'; Enabled = $true; Extra = @{ FlatStyle = 'Flat'; 'FlatAppearance.BorderSize' = 1 } }
        @{ N = 17; Kind = 'Button'; Name = 'btnShop'; Text = 'MARKETPLACE'; Font = 'Segoe UI 9 Bold'; Fore = 'Ink'; Back = 'Accent'; Enabled = $true; Extra = @{ FlatStyle = 'Flat'; 'FlatAppearance.BorderSize' = 1 } }
        @{ N = 18; Kind = 'Label'; Name = 'lblFooter'; Text = 'Launcher 0.1.0  •  Files verified with SHA-256  •  Launcher closes when game starts'; Font = 'Segoe UI 8 Regular'; Fore = 'Muted'; Back = 'Transparent'; Enabled = $true; Extra = @{ AutoSize = $false } }
    )
}

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force

    $script:Rgb = @{
        Dark   = 13, 24, 40
        Panel  = 23, 39, 60
        Gold   = 230, 187, 109
        Ink    = 239, 236, 223
        Muted  = 164, 185, 206
        Accent = 39, 66, 96
    }

    # A colour as the table writes it: a palette name or "Transparent".
    function Get-ColourName([System.Drawing.Color]$colour) {
        if ($colour.A -eq 0 -and $colour -eq [System.Drawing.Color]::Transparent) { return 'Transparent' }
        foreach ($name in $script:Rgb.Keys) {
            $r, $g, $b = $script:Rgb[$name]
            if ($colour.ToArgb() -eq [System.Drawing.Color]::FromArgb(255, $r, $g, $b).ToArgb()) { return $name }
        }
        "ARGB($($colour.A), $($colour.R), $($colour.G), $($colour.B))"
    }

    # A control as a failure names it.
    function Get-ControlName($control) { "$($control.GetType().Name) '$($control.Text)'" }
    # A control the player uses, or reads a state from: an input, a button,
    # the progress bar, or a label with a name (the banner, the status line,
    # the launcher's version). Decoration may touch decoration.
    function Test-Live($control) {
        $control.GetType().Name -in 'TextBox', 'Button', 'CheckBox', 'ProgressBar' -or ($control -is [System.Windows.Forms.Label] -and $control.Name)
    }

    # The FormClosing handlers installed on a window.
    function Get-ClosingHandlers($form) {
        $field = [System.Windows.Forms.Form].GetField('FormClosing', [Reflection.BindingFlags]'Instance,NonPublic')
        $handler = $field.GetValue($form)
        if ($null -eq $handler) { return , @() }
        , @($handler.GetInvocationList())
    }

    function Read-SavedSettings([string]$appData) {
        $file = [IO.Path]::Combine($appData, 'Hollowmere', 'launcher-settings.json')
        if (-not [IO.File]::Exists($file)) { return $null }
        [IO.File]::ReadAllText($file) | ConvertFrom-Json
    }
}

Describe 'The window as the script builds it' {
    BeforeAll {
        # No settings and no game beside the script: the box holds the folder suggested for an install.
        $local = [IO.Path]::Combine($TestDrive, 'Local')
        $suggested = [IO.Path]::Combine($local, 'Programs', 'Hollowmere', 'Vesk48')
        $run = Invoke-Launcher -Environment @{ LOCALAPPDATA = $local } -Scenario {
            @{
                Focus = $window.ActiveControl
                Handlers = (Get-ClosingHandlers $window).Count
            }
        }
        $controls = @($run.Window.Controls)
        $lan = $run.Variables.LanServer
    }

    It 'has the palette in its script-wide colours' {
        foreach ($name in $script:Rgb.Keys) {
            $colour = $run.Variables[$name]
            $r, $g, $b = $script:Rgb[$name]
            @($colour.A, $colour.R, $colour.G, $colour.B) | Should -Be @(255, $r, $g, $b) -Because "$name is R $r G $g B $b"
        }
    }

    It 'is a fixed, centred form with the caption, size, colours and font of the launcher' {
        $form = $run.Window
        $form.Text | Should -BeExactly 'HOLLOWMERE 4.8  |  LAUNCHER'
        $form.Size | Should -Be ([System.Drawing.Size]::new(890, 570))
        $form.MinimumSize | Should -Be ([System.Drawing.Size]::new(760, 530))
        $form.StartPosition | Should -Be ([System.Windows.Forms.FormStartPosition]::CenterScreen)
        Get-ColourName $form.BackColor | Should -Be 'Dark'
        Get-ColourName $form.ForeColor | Should -Be 'Ink'
        $form.HasOwnFont | Should -BeTrue
        "$($form.Font.Name) $($form.Font.Size) $($form.Font.Style)" | Should -Be 'Segoe UI 10 Regular'
        $form.FormBorderStyle | Should -Be ([System.Windows.Forms.FormBorderStyle]::FixedSingle)
        $form.MaximizeBox | Should -BeFalse
        $form.MinimizeBox | Should -BeTrue
        # Enter and Escape have no window-wide meaning.
        $form.AcceptButton | Should -BeNullOrEmpty
        $form.CancelButton | Should -BeNullOrEmpty
    }

    It 'holds the 18 controls of the table, each in the window' {
        $controls.Count | Should -Be 18
        foreach ($control in $controls) { $control.Parent | Should -Be $run.Window }
    }

    It 'control <N>: <Kind> "<Text>"' -ForEach $Layout {
        $control = $controls[$N - 1]
        $control.GetType().Name | Should -Be $Kind
        $control.Name | Should -BeExactly $Name
        $control.Text | Should -BeExactly $Text.Replace('{LAN}', $lan).Replace('{SUGGESTED}', $suggested)
        $control.Size.Width | Should -BeGreaterThan 0
        $control.Size.Height | Should -BeGreaterThan 0
        if ($Font -eq 'window') {
            $control.HasOwnFont | Should -BeFalse -Because 'it takes the window''s font'
        } else {
            $control.HasOwnFont | Should -BeTrue
            "$($control.Font.Name) $($control.Font.Size) $($control.Font.Style)" | Should -Be $Font
        }
        Get-ColourName $control.ForeColor | Should -Be $Fore
        Get-ColourName $control.BackColor | Should -Be $Back
        $control.Enabled | Should -Be $Enabled
        $control.Visible | Should -BeTrue
        foreach ($property in $Extra.Keys) {
            $value = $control
            foreach ($part in $property.Split('.')) { $value = $value.$part }
            "$value" | Should -Be "$($Extra[$property])" -Because "$property of control $N"
        }
    }

    It 'keeps every control inside the window' {
        $client = $run.Window.ClientSize
        foreach ($control in $controls) {
            $b = $control.Bounds
            $b.Left -ge 0 -and $b.Top -ge 0 -and $b.Right -le $client.Width -and $b.Bottom -le $client.Height |
                Should -BeTrue -Because "$(Get-ControlName $control) at $b lies within the $($client.Width) x $($client.Height) window"
        }
    }

    It 'draws nothing over a control the player uses or reads a state from' {
        foreach ($control in $controls | Where-Object { Test-Live $_ }) {
            foreach ($other in $controls) {
                if ([object]::ReferenceEquals($control, $other)) { continue }
                $control.Bounds.IntersectsWith($other.Bounds) |
                    Should -BeFalse -Because "$(Get-ControlName $control) at $($control.Bounds) and $(Get-ControlName $other) at $($other.Bounds) would overlap"
            }
        }
    }

    It 'lets Tab go through the controls a player can focus in reading order: rows from the top, each from the left' {
        $focusable = @($controls | Where-Object { $_.GetType().Name -in 'TextBox', 'Button', 'CheckBox' } | Sort-Object TabIndex)
        for ($i = 1; $i -lt $focusable.Count; $i++) {
            $before = $focusable[$i - 1].Bounds
            $after = $focusable[$i].Bounds
            $sameRow = $after.Top -lt $before.Bottom -and $before.Top -lt $after.Bottom
            $reads = if ($sameRow) { $before.Left -lt $after.Left } else { $before.Top -lt $after.Top }
            $reads | Should -BeTrue -Because "$(Get-ControlName $focusable[$i - 1]) at $before comes before $(Get-ControlName $focusable[$i]) at $after"
        }
    }

    It 'puts the controls in tab order as in the table, so the path box takes the focus first' {
        @($controls | ForEach-Object { $_.TabIndex }) | Should -Be (0..17)
        $run.Output[0].Focus | Should -Be $run.Controls['txtPath']
    }

    It 'installs one closing rule and shows the window modally' {
        $run.Output[0].Handlers | Should -Be 1
        @($run.Journal | Where-Object { $_.Name -eq 'Form' -and $_.Member -eq 'ShowDialog' }).Count | Should -Be 1
    }
}

Describe 'The window at <Dpi> DPI' -ForEach @(
    @{ Dpi = 120; Layout = $Layout }
    @{ Dpi = 144; Layout = $Layout }
    @{ Dpi = 192; Layout = $Layout }
) {
    BeforeAll {
        $scale = $Dpi / 96
        # As the script rounds: to the nearest pixel, halves to even.
        function Get-Scaled([int[]]$values) { @($values | ForEach-Object { [int][Math]::Round($_ * $scale) }) }
        $run = Invoke-Launcher -Dpi $Dpi
        $controls = @($run.Window.Controls)
    }

    It 'grows the window by the display''s scale' {
        $form = $run.Window
        @($form.Size.Width, $form.Size.Height) | Should -Be (Get-Scaled 890, 570)
        @($form.MinimumSize.Width, $form.MinimumSize.Height) | Should -Be (Get-Scaled 760, 530)
        "$($form.Font.Name) $($form.Font.Size) $($form.Font.Style)" | Should -Be 'Segoe UI 10 Regular' -Because 'a font in points grows by itself'
    }

    It 'places and sizes every control as at 96 DPI, by the display''s scale, with the fonts of the 96-DPI layout' {
        $controls.Count | Should -Be $Layout.Count
        $plain = @((Invoke-Launcher).Window.Controls)
        foreach ($row in $Layout) {
            $control = $controls[$row.N - 1]
            $at96 = $plain[$row.N - 1]
            @($control.Location.X, $control.Location.Y, $control.Size.Width, $control.Size.Height) |
                Should -Be (Get-Scaled $at96.Location.X, $at96.Location.Y, $at96.Size.Width, $at96.Size.Height) -Because "control $($row.N) ($($row.Text)) is at $($at96.Bounds) at 96 DPI"
            if ($row.Font -ne 'window') { "$($control.Font.Name) $($control.Font.Size) $($control.Font.Style)" | Should -Be $row.Font }
        }
    }

    It 'logs the scale it found' {
        $log = [IO.File]::ReadAllText([IO.Path]::Combine($run.AppData, 'Hollowmere', 'launcher.log'))
        $log | Should -Match "display scaling: $([int]($scale * 100)) %"
    }
}

Describe 'A disabled button' {
    It '<Button> looks disabled while an action runs and has its colours again after it' -ForEach @(
        @{ Button = 'btnPlay'; Back = 'Gold'; Fore = 'Dark' }
        @{ Button = 'btnCheck'; Back = 'Accent'; Fore = 'Ink' }
        @{ Button = 'btnBrowse'; Back = 'Accent'; Fore = 'Ink' }
    ) {
        $run = Invoke-Launcher -Scenario {
            $button = Get-Variable -Name $Button -ValueOnly
            $seen = @{ Before = @($button.BackColor, $button.ForeColor) }
            Register-PumpEvent 1 -Script { $seen.During = @($button.BackColor, $button.ForeColor, $button.Enabled) }
            Invoke-Safe { Set-Status 'Checking files: 1 / 2' }
            $seen.After = @($button.BackColor, $button.ForeColor)
            $seen
        }
        $seen = $run.Output[0]
        @($seen.Before | ForEach-Object { Get-ColourName $_ }) | Should -Be @($Back, $Fore)
        $seen.During[2] | Should -BeFalse
        @($seen.During[0..1] | ForEach-Object { Get-ColourName $_ }) | Should -Be @('Panel', 'Muted')
        @($seen.After | ForEach-Object { Get-ColourName $_ }) | Should -Be @($Back, $Fore)
    }

    It 'APPLY UPDATES takes its own colours once a check has planned files' {
        $run = Invoke-Launcher -Scenario {
            $script:Planned.Add([pscustomobject]@{ path = 'data/a.pak'; target = ''; size = 1; sha256 = ''; blob = '' })
            $btnUpdate.Enabled = $true
            @($btnUpdate.BackColor, $btnUpdate.ForeColor)
        }
        @($run.Output | ForEach-Object { Get-ColourName $_ }) | Should -Be @('Accent', 'Ink')
    }
}

Describe 'The action buttons' {
    It '<Button> runs <Action> under the guard' -ForEach @(
        @{ Button = 'btnCheck'; Action = 'Check-Updates' }
        @{ Button = 'btnUpdate'; Action = 'Apply-Updates' }
        @{ Button = 'btnPlay'; Action = 'Launch-Game' }
    ) {
        $run = Invoke-Launcher -Scenario {
            $ran = [Collections.Generic.List[string]]::new()
            foreach ($name in 'Check-Updates', 'Apply-Updates', 'Launch-Game') {
                $recorder = [scriptblock]::Create("`$ran.Add('$name busy=' + `$script:Busy)")
                Set-Item -Path "function:script:$name" -Value $recorder
            }
            $btnUpdate.Enabled = $true
            Send-Click (Get-Variable -Name $Button -ValueOnly)
            , $ran.ToArray()
        }
        $run.Output[0] | Should -Be @("$Action busy=True")
    }
}

Describe 'BROWSE' {
    BeforeAll {
        # The state a check leaves when it found work.
        $seedCheckedState = {
            $script:Manifest = [pscustomobject]@{ schema = 1; version = '4.8.2'; files = @() }
            $script:Planned.Add([pscustomobject]@{ path = 'data/duneholt.pak'; target = ''; size = 1; sha256 = ''; blob = '' })
            $lblVersion.Text = 'GAME PATCH: 4.8.2    |    FILES TO UPDATE: 1'
            $btnUpdate.Enabled = $true
            Set-Status '1 file(s) require update or repair. Click APPLY UPDATES.'
        }
    }

    It 'takes the chosen folder, saves it, and drops the plan and the manifest' {
        $chosen = [IO.Path]::Combine($TestDrive, 'Chosen Folder')
        [void][IO.Directory]::CreateDirectory($chosen)
        $run = Invoke-Launcher -Scenario {
            Send-Text $txtPath '/old/game'
            . $seedCheckedState
            Send-Click $chkLan
            $settingsFile = $script:SettingsFile
            $moments = @{}
            # What had happened when each of the two texts changed.
            $txtPath.Add_TextChanged({ $moments.Path = @{ Saved = [IO.File]::Exists($settingsFile); Manifest = $null -ne $script:Manifest } })
            $lblVersion.Add_TextChanged({
                    $moments.Version = @{ Saved = (Get-Content -Raw -LiteralPath $settingsFile | ConvertFrom-Json).gamePath
                        Manifest = $null -ne $script:Manifest; Plan = $script:Planned.Count; Seq = Get-BenchSequence }
                })
            $mark = Get-BenchSequence
            Add-FolderAnswer $chosen
            Send-Click $btnBrowse
            @{
                Mark = $mark; Moments = $moments; Path = $txtPath.Text; Manifest = $script:Manifest; Planned = $script:Planned
                Version = $lblVersion.Text; Update = $btnUpdate.Enabled; Status = $lblStatus.Text
            }
        }
        $out = $run.Output[0]
        $out.Path | Should -BeExactly $chosen
        $out.Manifest | Should -BeNullOrEmpty
        $out.Planned.Count | Should -Be 0
        $out.Planned.GetType().GetMethod('Add') | Should -Not -BeNullOrEmpty -Because 'the plan stays a list that a check can fill'
        $out.Version | Should -BeExactly 'GAME PATCH: NOT CHECKED'
        $out.Update | Should -BeFalse
        $out.Status | Should -BeExactly '1 file(s) require update or repair. Click APPLY UPDATES.'
        $run.MessageBoxes | Should -BeNullOrEmpty

        $saved = Read-SavedSettings $run.AppData
        $saved.gamePath | Should -BeExactly $chosen
        $saved.lanMode | Should -BeTrue

        # Path box, then save, then the plan and manifest, then the version line, then APPLY UPDATES.
        $out.Moments.Path.Saved | Should -BeFalse
        $out.Moments.Path.Manifest | Should -BeTrue
        $out.Moments.Version.Saved | Should -BeExactly $chosen
        $out.Moments.Version.Manifest | Should -BeFalse
        $out.Moments.Version.Plan | Should -Be 0
        $disable = @($run.Journal | Where-Object { $_.Seq -gt $out.Mark -and $_.Name -eq 'btnUpdate' -and $_.Member -eq 'Enabled' })
        $disable.Value | Should -Be @($false)
        $disable[0].Seq | Should -BeGreaterThan $out.Moments.Version.Seq

        $dialog = $run.FolderDialogs
        $dialog.Count | Should -Be 1
        $dialog[0].Description | Should -BeExactly 'Select the root VESK 4.8 game folder'
        $dialog[0].Owner | Should -Be $run.Window
        # The dialog starts at its own place, not at the folder in the path box.
        $dialog[0].SelectedPathBefore | Should -BeExactly ''
        @($run.Journal | Where-Object { $_.Name -eq 'FolderBrowserDialog' -and $_.Member -in 'SelectedPath', 'RootFolder' }) | Should -BeNullOrEmpty
        @($run.Journal | Where-Object { $_.Name -eq 'FolderBrowserDialog' -and $_.Member -eq 'Dispose' }).Count | Should -Be 1
    }

    It 'changes nothing and writes no settings when the dialog is cancelled' {
        $run = Invoke-Launcher -Scenario {
            Send-Text $txtPath '/old/game'
            . $seedCheckedState
            $mark = Get-BenchSequence
            Add-FolderAnswer -Cancel
            Send-Click $btnBrowse
            @{
                Mark = $mark; Path = $txtPath.Text; Manifest = $script:Manifest; Plan = $script:Planned.Count
                Version = $lblVersion.Text; Update = $btnUpdate.Enabled; Status = $lblStatus.Text
            }
        }
        $out = $run.Output[0]
        $out.Path | Should -BeExactly '/old/game'
        $out.Manifest.version | Should -Be '4.8.2'
        $out.Plan | Should -Be 1
        $out.Version | Should -BeExactly 'GAME PATCH: 4.8.2    |    FILES TO UPDATE: 1'
        $out.Update | Should -BeTrue
        $out.Status | Should -BeExactly '1 file(s) require update or repair. Click APPLY UPDATES.'
        $run.FolderDialogs.Count | Should -Be 1
        @($run.Journal | Where-Object { $_.Seq -gt $out.Mark -and $_.Kind -eq 'Set' -and $_.Target -is [System.Windows.Forms.Control] }) | Should -BeNullOrEmpty
        Get-ConfigItems $run.AppData | Should -BeNullOrEmpty
    }

    It 'reports a failed save like a failed action and still drops the plan and the manifest' {
        $appData = [IO.Path]::Combine($TestDrive, 'appdata-blocked')
        [void][IO.Directory]::CreateDirectory($appData)
        # A file where the settings folder belongs.
        [IO.File]::WriteAllText([IO.Path]::Combine($appData, 'Hollowmere'), 'not a folder')
        $chosen = [IO.Path]::Combine($TestDrive, 'Other Game')
        $run = Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario {
            . $seedCheckedState
            Add-FolderAnswer $chosen
            Send-Click $btnBrowse
            # The platform's own text, without PowerShell's "Exception calling ..." around it.
            $expected = try { Save-Settings; $null } catch { $_.Exception.InnerException.Message }
            @{
                Expected = $expected; Path = $txtPath.Text; Manifest = $script:Manifest; Plan = $script:Planned.Count
                Version = $lblVersion.Text; Update = $btnUpdate.Enabled; Status = $lblStatus.Text
            }
        }
        $out = $run.Output[0]
        $out.Expected | Should -Not -BeNullOrEmpty
        $out.Status | Should -BeExactly "ERROR: $($out.Expected)"
        $run.MessageBoxes.Count | Should -Be 1
        $box = $run.MessageBoxes[0]
        $box.Text | Should -BeExactly (Get-FailureBoxText $out.Expected $run)
        $box.Caption | Should -BeExactly 'Hollowmere Launcher'
        $box.Buttons | Should -Be ([System.Windows.Forms.MessageBoxButtons]::OK)
        $box.Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Warning)

        $out.Path | Should -BeExactly $chosen
        $out.Manifest | Should -BeNullOrEmpty
        $out.Plan | Should -Be 0
        $out.Version | Should -BeExactly 'GAME PATCH: NOT CHECKED'
        $out.Update | Should -BeFalse
        $reset = $run.Journal | Where-Object { $_.Name -eq 'lblVersion' -and $_.Value -eq 'GAME PATCH: NOT CHECKED' } | Select-Object -Last 1
        $box.Seq | Should -BeGreaterThan $reset.Seq
    }

    It 'is locked during a guarded action that ends in <Outcome>, while the link buttons work' -ForEach @(
        @{ Outcome = 'success' }, @{ Outcome = 'failure' }
    ) {
        $opened = [Collections.Generic.List[string]]::new()
        function Start-Process { param([string]$FilePath) $opened.Add($FilePath) }
        $run = Invoke-Launcher -Scenario {
            $during = @{}
            Register-PumpEvent 1 -FolderChoice ([IO.Path]::Combine($TestDrive, 'elsewhere')) -Browse $btnBrowse
            Register-PumpEvent 1 -Click $btnNews
            Register-PumpEvent 1 -Script { $during.Browse = $btnBrowse.Enabled }
            Invoke-Safe {
                $script:Planned.Add([pscustomobject]@{ path = 'data/duneholt.pak'; target = ''; size = 1; sha256 = ''; blob = '' })
                Set-Status 'Checking files: 10 / 40'
                if ($Outcome -eq 'failure') { throw 'Patch manifest format is not supported.' }
            }
            $during.After = $btnBrowse.Enabled
            $during.Plan = $script:Planned.Count
            $during
        }
        $out = $run.Output[0]
        $out.Browse | Should -BeFalse
        $out.After | Should -BeTrue
        $out.Plan | Should -Be 1 -Because 'a folder chosen during the action would have dropped the plan'
        $run.FolderDialogs | Should -BeNullOrEmpty
        @($run.Journal | Where-Object { $_.Name -eq 'btnBrowse' -and $_.Kind -eq 'Event' }).Member | Should -Contain 'ClickIgnored'
        $opened | Should -Be @("$($run.Variables.HostBase)/news")

        # Locked with the three action buttons before the action, unlocked in the guard's last step.
        $sets = @($run.Journal | Where-Object { $_.Name -eq 'btnBrowse' -and $_.Member -eq 'Enabled' })
        $sets.Value | Should -Be @($false, $true)
        $actionLocks = @($run.Journal | Where-Object { $_.Name -in 'btnPlay', 'btnCheck', 'btnUpdate' -and $_.Member -eq 'Enabled' -and -not $_.Value })
        $firstPump = $run.Journal | Where-Object { $_.Member -eq 'DoEvents' } | Select-Object -First 1
        $sets[0].Seq | Should -BeLessThan $firstPump.Seq
        $sets[0].Seq | Should -BeGreaterThan $actionLocks[-1].Seq
        $unlocks = @($run.Journal | Where-Object { $_.Name -in 'btnPlay', 'btnCheck' -and $_.Member -eq 'Enabled' -and $_.Value })
        $sets[1].Seq | Should -BeGreaterThan $unlocks[-1].Seq
        if ($Outcome -eq 'failure') { $sets[1].Seq | Should -BeGreaterThan $run.MessageBoxes[0].Seq }
    }
}

Describe 'The link buttons' {
    It '<Button> hands HostBase + "<Page>" to the system and changes nothing else' -ForEach @(
        @{ Button = 'btnNews'; Page = '/news' }
        @{ Button = 'btnPatch'; Page = '/patch-notes' }
        @{ Button = 'btnShop'; Page = '/shop' }
    ) {
        $opened = [Collections.Generic.List[string]]::new()
        function Start-Process { param([string]$FilePath) $opened.Add($FilePath) }
        $run = Invoke-Launcher -Scenario {
            $mark = Get-BenchSequence
            Send-Click (Get-Variable -Name $Button -ValueOnly)
            @{ Effects = @(Get-BenchJournal -After $mark | Where-Object { $_.Kind -ne 'Event' }); HostBase = $script:HostBase; Busy = $script:Busy }
        }
        $out = $run.Output[0]
        $out.HostBase | Should -Match '^https://[^/]+$'
        $opened | Should -Be @("$($out.HostBase)$Page")
        $out.Busy | Should -BeFalse
        $run.MessageBoxes | Should -BeNullOrEmpty
        $out.Effects | Should -BeNullOrEmpty
        Get-ConfigItems $run.AppData | Should -BeNullOrEmpty
    }

    It 'reports an address the system cannot open like a failed action' {
        function Start-Process { param([string]$FilePath) throw "No application is associated with '$FilePath'." }
        $run = Invoke-Launcher -Scenario {
            Send-Click $btnShop
            @{ Status = $lblStatus.Text; HostBase = $script:HostBase }
        }
        $expected = "No application is associated with '$($run.Output[0].HostBase)/shop'."
        $run.Output[0].Status | Should -BeExactly "ERROR: $expected"
        $run.MessageBoxes.Count | Should -Be 1
        $run.MessageBoxes[0].Text | Should -BeExactly (Get-FailureBoxText $expected $run)
        $run.MessageBoxes[0].Caption | Should -BeExactly 'Hollowmere Launcher'
        $run.MessageBoxes[0].Buttons | Should -Be ([System.Windows.Forms.MessageBoxButtons]::OK)
        $run.MessageBoxes[0].Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Warning)
    }
}

Describe 'The closing rule' {
    It 'lets the window close while idle and saves nothing' {
        $run = Invoke-Launcher -Scenario {
            Send-Text $txtPath '/games/vesk'
            Send-Click $chkLan
            $mark = Get-BenchSequence
            $closed = Send-CloseRequest -PassThru
            @{ Closed = $closed; Status = $lblStatus.Text; Journal = @(Get-BenchJournal -After $mark | ForEach-Object { $_.Member }) }
        }
        $out = $run.Output[0]
        $out.Closed | Should -BeTrue
        $out.Status | Should -BeExactly 'No game found. To install it, click CHECK / REPAIR for the suggested folder, or BROWSE to choose another.'
        $out.Journal | Should -Be @('CloseRequest', 'Closed')
        Get-ConfigItems $run.AppData | Should -BeNullOrEmpty
    }

    It 'refuses a close while Busy: sets Cancel, refuses, then says so in the status line' {
        $run = Invoke-Launcher -Scenario {
            $script:Busy = $true
            # Call the installed handler with arguments the test can see, and
            # look at them and at Cancel when the status line changes.
            $closing = [System.Windows.Forms.FormClosingEventArgs]::new([System.Windows.Forms.CloseReason]::UserClosing, $false)
            $atStatus = @{}
            $lblStatus.Add_TextChanged({ $atStatus.Cancel = $script:Cancel; $atStatus.Refused = $closing.Cancel })
            $handlers = Get-ClosingHandlers $window
            $handlers[0].Invoke($window, $closing)
            $direct = @{ AtStatus = $atStatus; Refused = $closing.Cancel; Cancel = $script:Cancel; Status = $lblStatus.Text }
            # And the close box itself.
            $script:Cancel = $false
            $closed = Send-CloseRequest -PassThru
            @{ Direct = $direct; Closed = $closed; Open = -not $window.IsClosed; Cancel = $script:Cancel }
        }
        $out = $run.Output[0]
        $out.Direct.Refused | Should -BeTrue
        $out.Direct.Cancel | Should -BeTrue
        $out.Direct.Status | Should -BeExactly 'Cancel requested; finishing the current safe operation...'
        $out.Direct.AtStatus.Cancel | Should -BeTrue -Because 'Cancel is set before the status line changes'
        $out.Direct.AtStatus.Refused | Should -BeTrue -Because 'the close is refused before the status line changes'
        $out.Closed | Should -BeFalse
        $out.Open | Should -BeTrue
        $out.Cancel | Should -BeTrue
        $refusal = @($run.Journal | Where-Object { $_.Member -in 'CloseRequest', 'CloseRefused', 'DoEvents' -or ($_.Name -eq 'lblStatus' -and $_.Member -eq 'Text') } |
                Select-Object -Last 4 | ForEach-Object { $_.Member })
        $refusal | Should -Be @('CloseRequest', 'Text', 'DoEvents', 'CloseRefused')
        Get-ConfigItems $run.AppData | Should -BeNullOrEmpty
    }
}

Describe 'Start-up order' {
    It 'builds the window, restores the settings, installs the closing rule, then shows the window' {
        $appData = [IO.Path]::Combine($TestDrive, 'appdata-startup')
        $settingsDir = [IO.Path]::Combine($appData, 'Hollowmere')
        [void][IO.Directory]::CreateDirectory($settingsDir)
        [IO.File]::WriteAllText([IO.Path]::Combine($settingsDir, 'launcher-settings.json'),
            "{`r`n    `"gamePath`":  `"/games/VESK 4.8`",`r`n    `"lanMode`":  true,`r`n    `"saved`":  `"2024-05-01T10:00:00.0000000Z`"`r`n}`r`n",
            [Text.UTF8Encoding]::new($true))
        # The restore looks for the settings file first; this sees the window at that moment.
        $atRestore = [Collections.Generic.List[object]]::new()
        function Test-Path {
            [CmdletBinding()]
            param([string]$LiteralPath, [string]$PathType)
            if ($LiteralPath -like '*launcher-settings.json') {
                $atRestore.Add(@{
                        Controls = $window.Controls.Count; TabIndexes = @($window.Controls | ForEach-Object { $_.TabIndex })
                        Handlers = (Get-ClosingHandlers $window).Count; Shown = $window.IsShown; Seq = Get-BenchSequence
                    })
            }
            Microsoft.PowerShell.Management\Test-Path @PSBoundParameters
        }
        $run = Invoke-Launcher -Environment @{ APPDATA = $appData } -Scenario {
            @{ Handlers = (Get-ClosingHandlers $window).Count; Path = $txtPath.Text; Lan = $chkLan.Checked }
        }
        $atRestore.Count | Should -Be 1
        $restore = $atRestore[0]
        $restore.Controls | Should -Be 18
        $restore.TabIndexes | Should -Be (0..17)
        $restore.Handlers | Should -Be 0
        $restore.Shown | Should -BeFalse

        $run.Output[0].Path | Should -BeExactly '/games/VESK 4.8'
        $run.Output[0].Lan | Should -BeTrue
        $run.Output[0].Handlers | Should -Be 1

        $lastAdd = $run.Journal | Where-Object { $_.Member -eq 'Controls.Add' } | Select-Object -Last 1
        $restored = $run.Journal | Where-Object { $_.Name -eq 'txtPath' -and $_.Member -eq 'Text' } | Select-Object -Last 1
        $shown = $run.Journal | Where-Object { $_.Name -eq 'Form' -and $_.Member -eq 'ShowDialog' }
        $restore.Seq | Should -BeGreaterThan $lastAdd.Seq
        $restored.Seq | Should -BeGreaterThan $restore.Seq
        $shown.Seq | Should -BeGreaterThan $restored.Seq
        # The form's own properties come before any control.
        $firstFormSet = $run.Journal | Where-Object { $_.Name -eq 'Form' -and $_.Kind -eq 'Set' } | Select-Object -First 1
        $firstAdd = $run.Journal | Where-Object { $_.Member -eq 'Controls.Add' } | Select-Object -First 1
        $lastFormSet = $run.Journal | Where-Object { $_.Name -eq 'Form' -and $_.Kind -eq 'Set' -and $_.Seq -lt $shown.Seq -and $_.Member -ne 'Controls.Add' } | Select-Object -Last 1
        $firstFormSet.Seq | Should -BeLessThan $firstAdd.Seq
        $lastFormSet.Seq | Should -BeLessThan $firstAdd.Seq
    }
}
