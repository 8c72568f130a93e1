# The launcher core: prelude, state, Set-Status and the action guard Invoke-Safe.
# Each test runs the whole launcher script on the bench; the scenario plays the
# player once the window is shown and calls the script's own functions.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force

    # Guard-set Enabled values, in journal order, between two marks.
    function Get-EnabledChanges([object[]]$journal, [long]$after, [long]$before = [long]::MaxValue) {
        $journal | Where-Object { $_.Kind -eq 'Set' -and $_.Member -eq 'Enabled' -and $_.Seq -gt $after -and $_.Seq -lt $before }
    }
}

Describe 'Prelude and initial state' {
    It 'stops on command errors, allows TLS 1.2 only and enables visual styles before building the window' {
        [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::SystemDefault
        $run = Invoke-Launcher -Scenario {
            @{ ErrorPreference = $ErrorActionPreference; Protocol = [Net.ServicePointManager]::SecurityProtocol }
        }
        $run.Output[0].ErrorPreference | Should -Be 'Stop'
        $run.Output[0].Protocol | Should -Be ([Net.SecurityProtocolType]::Tls12)
        $styles = @($run.Journal | Where-Object { $_.Member -eq 'EnableVisualStyles' })
        $styles.Count | Should -Be 1
        $firstControlSet = $run.Journal | Where-Object { $_.Kind -eq 'Set' } | Select-Object -First 1
        $styles[0].Seq | Should -BeLessThan $firstControlSet.Seq
    }

    It 'starts with an empty plan, no manifest, neither Busy nor Cancel, and version 0.1.0' {
        $run = Invoke-Launcher
        $state = $run.Variables
        $state.Planned.Count | Should -Be 0
        # The plan is a list that actions add entries to.
        $state.Planned.GetType().GetMethod('Add') | Should -Not -BeNullOrEmpty
        $state.Manifest | Should -BeNullOrEmpty
        $state.Busy | Should -BeExactly $false
        $state.Cancel | Should -BeExactly $false
        $state.CurrentVersion | Should -BeExactly '0.1.0'
    }
}

Describe 'Set-Status' {
    It 'sets the status line first, then pumps window messages once' {
        $run = Invoke-Launcher -Scenario {
            $mark = Get-BenchSequence
            Set-Status 'Downloading 1 / 3: data/a.pak'
            @(Get-BenchJournal -After $mark)
        }
        $entries = $run.Output
        $entries.Count | Should -Be 2
        $entries[0].Name | Should -Be 'lblStatus'
        $entries[0].Member | Should -Be 'Text'
        $entries[0].Value | Should -BeExactly 'Downloading 1 / 3: data/a.pak'
        $entries[1].Member | Should -Be 'DoEvents'
    }
}

Describe 'Invoke-Safe while an action runs' {
    It 'ignores a click on PLAY that arrives while the action pumps messages' {
        $run = Invoke-Launcher -Scenario {
            Register-PumpEvent 1 -Click $btnPlay
            Invoke-Safe { Set-Status 'Checking files: 10 / 40' }
            $lblStatus.Text
        }
        $play = @($run.Journal | Where-Object { $_.Name -eq 'btnPlay' -and $_.Kind -eq 'Event' })
        $play.Member | Should -Be @('ClickIgnored')
        $run.MessageBoxes | Should -BeNullOrEmpty
        $run.Output[0] | Should -BeExactly 'Checking files: 10 / 40'
    }

    It 'refuses a nested guarded action and leaves the running one untouched' {
        $run = Invoke-Launcher -Scenario {
            $log = New-Object System.Collections.Generic.List[string]
            Register-PumpEvent 1 -Script {
                $mark = Get-BenchSequence
                Invoke-Safe { $log.Add('nested action ran') }
                $log.Add("busy after refusal: $script:Busy")
                $log.Add("journal entries of the refusal: $(@(Get-BenchJournal -After $mark).Count)")
            }
            Invoke-Safe {
                Set-Status 'Checking files: 10 / 40'
                $log.Add("outer goes on, play enabled: $($btnPlay.Enabled)")
            }
            , $log.ToArray()
        }
        $run.Output[0] | Should -Be @(
            'busy after refusal: True'
            'journal entries of the refusal: 0'
            'outer goes on, play enabled: False'
        )
    }

    It 'refuses PLAY even when its click reaches the handler' {
        # The disabled button normally swallows the click; this takes that away
        # to show that the guard's own Busy test holds.
        $run = Invoke-Launcher -Scenario {
            $seen = @{}
            Register-PumpEvent 1 -Script {
                $btnPlay.Enabled = $true
                $mark = Get-BenchSequence
                $seen.Reached = Send-Click $btnPlay -PassThru
                $seen.Effects = @(Get-BenchJournal -After $mark | Where-Object { $_.Member -notin 'Click', 'ClickDone' })
            }
            Invoke-Safe { Set-Status 'Checking files: 10 / 40' }
            $seen
        }
        $seen = $run.Output[0]
        $seen.Reached | Should -BeTrue
        $seen.Effects | Should -BeNullOrEmpty
        $run.MessageBoxes | Should -BeNullOrEmpty
        Get-ConfigItems $run.AppData | Should -BeNullOrEmpty
    }
}

Describe 'Invoke-Safe disabling the action buttons' {
    It 'disables PLAY, CHECK / REPAIR and APPLY UPDATES, in this order, before the action runs' {
        $run = Invoke-Launcher -Scenario {
            $btnUpdate.Enabled = $true
            $mark = Get-BenchSequence
            $atStart = @{}
            Invoke-Safe {
                $atStart.Seq = Get-BenchSequence
                $atStart.Enabled = @($btnPlay.Enabled, $btnCheck.Enabled, $btnUpdate.Enabled)
            }
            @{ Mark = $mark; Start = $atStart }
        }
        $out = $run.Output[0]
        $out.Start.Enabled | Should -Be @($false, $false, $false)
        $changes = @(Get-EnabledChanges $run.Journal $out.Mark $out.Start.Seq)
        @($changes | Select-Object -First 3 | ForEach-Object { $_.Name }) | Should -Be @('btnPlay', 'btnCheck', 'btnUpdate')
        @($changes | Select-Object -First 3 | ForEach-Object { $_.Value }) | Should -Be @($false, $false, $false)
    }
}

Describe 'Invoke-Safe when the action fails' {
    It 'shows "ERROR: " and the message of <Case> in the status line and in a warning box' -ForEach @(
        @{ Case = 'a message the launcher raises'; Action = { throw 'Select an existing VESK game directory first.' } }
        @{ Case = 'a .NET failure'; Action = { [void][IO.File]::ReadAllText([IO.Path]::Combine($TestDrive, 'missing', 'file.bin')) } }
        @{ Case = 'a failing command'; Action = { Get-Item -LiteralPath ([IO.Path]::Combine($TestDrive, 'missing.bin')) } }
        @{ Case = 'a message with quotes and a line break'; Action = { throw "Patch escapes game directory:`r`n'..\x' ""y""" } }
    ) {
        $run = Invoke-Launcher -Scenario {
            # The message the action's exception carries, seen under the script's
            # own error preference, without PowerShell's "Exception calling ..." around it.
            $expected = try { & $Action; $null } catch {
                if ($_.Exception -is [System.Management.Automation.MethodInvocationException]) { $_.Exception.InnerException.Message } else { $_.Exception.Message }
            }
            Invoke-Safe $Action
            @{ Expected = $expected; Status = $lblStatus.Text; Busy = $script:Busy }
        }
        $out = $run.Output[0]
        $out.Expected | Should -Not -BeNullOrEmpty
        $out.Status | Should -BeExactly "ERROR: $($out.Expected)"
        $out.Busy | Should -BeFalse

        $run.MessageBoxes.Count | Should -Be 1
        $box = $run.MessageBoxes[0]
        $box.Text | Should -BeExactly (Get-FailureBoxText $out.Expected $run)
        $box.Caption | Should -BeExactly 'Hollowmere Launcher'
        $box.Buttons | Should -Be ([System.Windows.Forms.MessageBoxButtons]::OK)
        $box.Icon | Should -Be ([System.Windows.Forms.MessageBoxIcon]::Warning)

        # Status line first, then the box; the buttons come back only after it.
        $status = $run.Journal | Where-Object { $_.Name -eq 'lblStatus' -and $_.Member -eq 'Text' -and $_.Value -ceq "ERROR: $($out.Expected)" }
        $status.Seq | Should -BeLessThan $box.Seq
        $enabled = @(Get-EnabledChanges $run.Journal $box.Seq | Where-Object { $_.Name -in 'btnPlay', 'btnCheck' -and $_.Value })
        @($enabled.Name | Sort-Object) | Should -Be @('btnCheck', 'btnPlay')
    }
}

Describe 'Invoke-Safe, last step' {
    It 'after <Outcome>, plan <PlanBefore> -> <PlanAfter>, APPLY UPDATES enabled before: <UpdateBefore>' -ForEach @(
        @{ Outcome = 'success'; PlanBefore = 2; PlanAfter = 0; UpdateBefore = $true; ActionEnables = $false }
        @{ Outcome = 'success'; PlanBefore = 0; PlanAfter = 1; UpdateBefore = $false; ActionEnables = $false }
        @{ Outcome = 'success'; PlanBefore = 0; PlanAfter = 'kept'; UpdateBefore = $true; ActionEnables = $false }
        @{ Outcome = 'success'; PlanBefore = 3; PlanAfter = 'kept'; UpdateBefore = $false; ActionEnables = $false }
        @{ Outcome = 'success'; PlanBefore = 0; PlanAfter = 0; UpdateBefore = $false; ActionEnables = $true }
        @{ Outcome = 'failure'; PlanBefore = 2; PlanAfter = 'kept'; UpdateBefore = $false; ActionEnables = $false }
        @{ Outcome = 'failure'; PlanBefore = 0; PlanAfter = 'kept'; UpdateBefore = $true; ActionEnables = $false }
        @{ Outcome = 'failure'; PlanBefore = 0; PlanAfter = 1; UpdateBefore = $false; ActionEnables = $false }
        @{ Outcome = 'failure'; PlanBefore = 2; PlanAfter = 0; UpdateBefore = $true; ActionEnables = $false }
    ) {
        $run = Invoke-Launcher -Scenario {
            function New-Plan([int]$count) {
                $plan = New-Object 'System.Collections.Generic.List[object]'
                for ($i = 0; $i -lt $count; $i++) { $plan.Add([pscustomobject]@{ path = "data/file$i.pak" }) }
                , $plan
            }
            $script:Planned = New-Plan $PlanBefore
            $btnUpdate.Enabled = $UpdateBefore
            Invoke-Safe {
                if ("$PlanAfter" -ne 'kept') { $script:Planned = New-Plan $PlanAfter }
                if ($ActionEnables) { $btnUpdate.Enabled = $true }
                if ($Outcome -eq 'failure') { throw 'Patch manifest format is not supported.' }
            }
            @{
                Busy = $script:Busy; Plan = $script:Planned.Count
                Play = $btnPlay.Enabled; Check = $btnCheck.Enabled; Update = $btnUpdate.Enabled
            }
        }
        $after = $run.Output[0]
        $after.Busy | Should -BeFalse
        $after.Play | Should -BeTrue
        $after.Check | Should -BeTrue
        $after.Update | Should -Be ($after.Plan -gt 0)
        $run.MessageBoxes.Count | Should -Be ([int]($Outcome -eq 'failure'))
    }
}

Describe 'Invoke-Safe and the progress bar' {
    It 'leaves the bar at <Value> when the action fails there' -ForEach @(
        @{ Value = 0 }, @{ Value = 1 }, @{ Value = 437 }, @{ Value = 1000 }
    ) {
        $run = Invoke-Launcher -Scenario {
            $progress.Value = 250
            $mark = Get-BenchSequence
            Invoke-Safe {
                $progress.Value = $Value
                throw 'Downloaded file size mismatch; nothing installed.'
            }
            @{ Mark = $mark; Value = $progress.Value; Maximum = $progress.Maximum }
        }
        $out = $run.Output[0]
        $out.Value | Should -Be $Value
        $out.Maximum | Should -Be 1000
        $sets = @($run.Journal | Where-Object { $_.Name -eq 'progress' -and $_.Kind -eq 'Set' -and $_.Seq -gt $out.Mark })
        $sets.Count | Should -Be 1 -Because 'only the action set the bar'
    }
}

Describe 'Cancel' {
    It 'is cleared at the start of every guarded action' {
        $run = Invoke-Launcher -Scenario {
            $seen = New-Object System.Collections.Generic.List[object]
            $script:Cancel = $true
            Invoke-Safe { $seen.Add($script:Cancel) }
            $script:Cancel = $true
            Invoke-Safe { $seen.Add($script:Cancel); throw 'Cannot resolve Hollowmere server IPv4 address.' }
            $script:Cancel = $true
            Invoke-Safe { $seen.Add($script:Cancel) }
            , $seen.ToArray()
        }
        $run.Output[0] | Should -Be @($false, $false, $false)
    }

    It 'set by a close request during one action does not cancel the next' {
        $run = Invoke-Launcher -Scenario {
            $seen = @{}
            Register-PumpEvent 1 -CloseRequest
            Invoke-Safe {
                Set-Status 'Checking files: 10 / 40'
                $seen.Inside = $script:Cancel
            }
            $seen.Between = $script:Cancel
            Invoke-Safe { $seen.Next = $script:Cancel }
            $seen.Closed = $window.IsClosed
            $seen
        }
        $seen = $run.Output[0]
        $seen.Inside | Should -BeTrue
        $seen.Between | Should -BeTrue
        $seen.Next | Should -BeFalse
        $seen.Closed | Should -BeFalse
        @($run.Journal | Where-Object { $_.Member -eq 'CloseRefused' }).Count | Should -Be 1
    }
}
