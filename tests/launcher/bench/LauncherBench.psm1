# Runs the launcher script, whole and unchanged, on the stand-in forms layer of
# FakeForms.cs. The script's ShowDialog hands control to the test's scenario, a
# script block that plays the player: it clicks, closes, answers dialogs and
# schedules events for later DoEvents calls, and reads the script's state.

$script:BenchRoot = $PSScriptRoot
$script:RepoRoot = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..', '..'))
# LAUNCHER_UNDER_TEST points the suites at another copy, e.g. a stamped build.
$script:DefaultLauncher = if ($env:LAUNCHER_UNDER_TEST) { [IO.Path]::GetFullPath($env:LAUNCHER_UNDER_TEST) }
    else { [IO.Path]::Combine($script:RepoRoot, 'build', 'launcher', 'HollowmereLauncher.ps1') }
$script:Running = $false

function Initialize-FormsBench {
    $sourcePath = [IO.Path]::Combine($script:BenchRoot, 'FakeForms.cs')
    $source = [IO.File]::ReadAllText($sourcePath)
    $sha = [Security.Cryptography.SHA256]::Create()
    try {
        $hash = [BitConverter]::ToString($sha.ComputeHash([Text.Encoding]::UTF8.GetBytes($source))).Replace('-', '')
    } finally {
        $sha.Dispose()
    }
    $loaded = 'FormsBench.BuildInfo' -as [type]
    if ($loaded) {
        # A .NET type cannot be replaced in a running process.
        if ($loaded::SourceHash -ne $hash) {
            throw "FakeForms.cs changed since this session loaded it; start a new PowerShell session."
        }
    } else {
        # Reference assemblies by name: PowerShell compiles against its own
        # reference set, where these names are the public faces of the types.
        $references = 'System.Management.Automation', 'System.ComponentModel', 'System.ComponentModel.Primitives',
            'System.Drawing.Primitives', 'System.Drawing.Common', 'System.Collections'
        Add-Type -TypeDefinition $source.Replace('@SOURCE_HASH@', $hash) -ReferencedAssemblies $references -WarningAction SilentlyContinue
    }
    $formType = 'System.Windows.Forms.Form' -as [type]
    if ($formType -ne [System.Windows.Forms.Form] -or $formType.Assembly -ne ([FormsBench.Bench]).Assembly) {
        throw 'System.Windows.Forms.Form does not resolve to the bench''s stand-in; is real Windows Forms loaded?'
    }
    Install-DrawingStandIns
}

# A real System.Drawing.Font or Graphics needs GDI+, which Linux lacks. PowerShell resolves
# a type name from its built-in accelerators before it searches the loaded
# assemblies, so an entry there sends both `New-Object System.Drawing.Font` and
# `[System.Drawing.Font]` to the stand-in. Names resolved earlier are cached, so
# the cached entry goes too.
function Install-DrawingStandIns {
    $flags = [Reflection.BindingFlags]'Static,NonPublic'
    $accelerators = [psobject].Assembly.GetType('System.Management.Automation.TypeAccelerators')
    $builtinField = $accelerators.GetField('builtinTypeAccelerators', $flags)
    $cacheType = [psobject].Assembly.GetType('System.Management.Automation.Language.TypeCache')
    $cacheField = if ($cacheType) { $cacheType.GetField('s_cache', $flags) }
    if (-not $builtinField -or -not $cacheField) {
        throw "This PowerShell ($($PSVersionTable.PSVersion)) keeps its type accelerators elsewhere; the font stand-in cannot be installed."
    }
    $builtin = $builtinField.GetValue($null)
    $standIns = @{ 'System.Drawing.Font' = [FormsBench.FakeFont]; 'System.Drawing.Graphics' = [FormsBench.FakeGraphics] }
    foreach ($name in $standIns.Keys) { $builtin[$name] = $standIns[$name] }
    $cache = $cacheField.GetValue($null)
    foreach ($key in @($cache.Keys)) {
        if ($standIns.ContainsKey($key.Item1.Name)) {
            $removed = $null
            [void]$cache.TryRemove($key, [ref]$removed)
        }
    }
    foreach ($name in $standIns.Keys) {
        if (($name -as [type]) -ne $standIns[$name]) { throw "$name still resolves to the real type." }
    }
}

function New-RunDirectory([string]$leaf) {
    $drive = Get-PSDrive -Name TestDrive -ErrorAction SilentlyContinue
    $base = if ($drive) { $drive.Root } else { [IO.Path]::GetTempPath() }
    $dir = [IO.Path]::Combine($base, $leaf + '-' + [Guid]::NewGuid().ToString('N').Substring(0, 8))
    [void][IO.Directory]::CreateDirectory($dir)
    return [pscustomobject]@{ Path = $dir; Temporary = -not $drive }
}

function Get-ErrorRecordOf([Exception]$exception) {
    $e = [FormsBench.Bench]::Unwrap($exception)
    if ($e -is [System.Management.Automation.IContainsErrorRecord]) { return $e.ErrorRecord }
    return New-Object System.Management.Automation.ErrorRecord $e, 'LauncherBench', 'NotSpecified', $null
}

<#
.SYNOPSIS
Runs the launcher script top to bottom on the bench; its ShowDialog runs -Scenario.

.DESCRIPTION
The script runs in the caller's session state, in a new script scope below the
caller's scope. The scenario is invoked from ShowDialog, so it runs in a child
scope of the script's own scope: it reads and sets $script:Busy, uses $btnPlay,
calls Set-Status or Invoke-Safe, and still sees the caller's own variables.
ShowDialog returns once the scenario has ended; a window still open then is
closed by the bench without asking the script.

Every run gets a fresh APPDATA (under TestDrive inside Pester) unless
-Environment names one. The run fails when the scenario fails, when the script
ends with an error (unless -AllowScriptError), when an event handler let an
exception escape (unless -AllowHandlerErrors), when a dialog appeared that the
test did not answer, and when a scheduled event never fired or a dialog answer
was never used (unless -AllowLeftovers): a test whose event never happened
proves nothing.
#>
function Invoke-Launcher {
    [CmdletBinding()]
    param(
        [string]$Path = $script:DefaultLauncher,
        [scriptblock]$Scenario = {},
        [hashtable]$Environment = @{},
        [switch]$AllowScriptError,
        [switch]$AllowHandlerErrors,
        [switch]$AllowLeftovers,
        # The display's DPI the script finds (96: 100 %, 144: 150 %).
        [float]$Dpi = 96
    )
    if ($script:Running) { throw 'Invoke-Launcher cannot run inside another launcher run.' }
    $fullPath = [IO.Path]::GetFullPath($Path)
    if (-not [IO.File]::Exists($fullPath)) { throw "No launcher script at $fullPath." }

    $vars = @{}
    foreach ($key in $Environment.Keys) { $vars[$key] = $Environment[$key] }
    $appData = $null
    if (-not $vars.ContainsKey('APPDATA')) {
        $appData = New-RunDirectory 'appdata'
        $vars["APPDATA"] = $appData.Path
    }
    $saved = @{}
    foreach ($key in $vars.Keys) { $saved[$key] = [Environment]::GetEnvironmentVariable($key) }
    $protocol = [Net.ServicePointManager]::SecurityProtocol

    [FormsBench.Bench]::Reset()
    [FormsBench.Bench]::Dpi = $Dpi
    [FormsBench.Bench]::Scenario = $Scenario
    $script:Running = $true
    $scriptOutput = @()
    $scriptError = $null
    try {
        foreach ($key in $vars.Keys) { [Environment]::SetEnvironmentVariable($key, $vars[$key]) }
        # Unbound, so InvokeScript binds it to the caller's session state.
        $runner = [scriptblock]::Create('& $args[0]')
        # The script's exit code (exit N), as powershell.exe -File returns it to the exe.
        $global:LASTEXITCODE = 0
        try {
            $scriptOutput = @($ExecutionContext.InvokeCommand.InvokeScript($PSCmdlet.SessionState, $runner, @($fullPath)))
        } catch {
            $scriptError = Get-ErrorRecordOf $_.Exception
        }
    } finally {
        $script:Running = $false
        foreach ($key in $saved.Keys) { [Environment]::SetEnvironmentVariable($key, $saved[$key]) }
        [Net.ServicePointManager]::SecurityProtocol = $protocol
        if ($appData -and $appData.Temporary) { Remove-Item -LiteralPath $appData.Path -Recurse -Force -ErrorAction SilentlyContinue }
    }

    $bench = [FormsBench.Bench]
    $window = @($bench::Forms)[0]
    $controls = [ordered]@{}
    if ($window) {
        foreach ($control in $window.Controls) { if ($control.Name) { $controls[$control.Name] = $control } }
    }
    $variables = @{}
    foreach ($key in $bench::ScriptVariables.Keys) { $variables[$key] = $bench::ScriptVariables[$key] }
    $run = [pscustomobject]@{
        PSTypeName     = 'LauncherBench.Run'
        Path           = $fullPath
        AppData        = $vars["APPDATA"]
        Output         = @($bench::ScenarioOutput)
        ScriptOutput   = $scriptOutput
        ScriptError    = $scriptError
        ExitCode       = $global:LASTEXITCODE
        Variables      = $variables
        Window         = $window
        Controls       = $controls
        Journal        = @($bench::Journal)
        MessageBoxes   = @($bench::MessageBoxes)
        FolderDialogs  = @($bench::FolderDialogs)
        PumpCount      = $bench::PumpCount
        HandlerErrors  = @($bench::HandlerErrors | ForEach-Object { Get-ErrorRecordOf $_ })
        Faults         = @($bench::Faults)
        Pending        = @($bench::Schedule | Where-Object { -not $_.Fired })
    }

    if ($null -ne $bench::ScenarioError) { throw (Get-ErrorRecordOf $bench::ScenarioError) }
    if ($scriptError -and -not $AllowScriptError) { throw $scriptError }
    if ($run.Faults.Count -gt 0) { throw "Bench: $($run.Faults -join ' | ')" }
    if ($run.HandlerErrors.Count -gt 0 -and -not $AllowHandlerErrors) {
        throw "An event handler failed (Windows Forms would show its error dialog): $($run.HandlerErrors[0].Exception.Message)"
    }
    if (-not $AllowLeftovers) {
        $left = @()
        foreach ($e in $run.Pending) { $left += "event '$($e.Kind): $($e.Description)' for pump $($e.Pump) never fired (pumps run: $($run.PumpCount))" }
        if ($bench::UnusedFolderAnswers -gt 0) { $left += "$($bench::UnusedFolderAnswers) folder dialog answer(s) unused" }
        if ($bench::UnusedMessageBoxAnswers -gt 0) { $left += "$($bench::UnusedMessageBoxAnswers) message box answer(s) unused" }
        if ($left.Count -gt 0) { throw "Bench: $($left -join '; ')" }
    }
    return $run
}

function Get-ShownForm {
    $form = @([FormsBench.Bench]::Forms | Where-Object { $_.IsShown }) | Select-Object -Last 1
    if (-not $form) { throw 'No window is being shown.' }
    return $form
}

# A mouse click on a control; -PassThru tells whether it reached the handlers.
function Send-Click {
    param([Parameter(Mandatory)][System.Windows.Forms.Control]$Control, [switch]$PassThru)
    $reached = [FormsBench.Bench]::Click($Control)
    if ($PassThru) { $reached }
}

# The window's close box; -PassThru tells whether the window closed.
function Send-CloseRequest {
    param([System.Windows.Forms.Form]$Form, [switch]$PassThru)
    if (-not $Form) { $Form = Get-ShownForm }
    $closed = [FormsBench.Bench]::RequestClose($Form)
    if ($PassThru) { $closed }
}

function Send-Text {
    param([Parameter(Mandatory)][System.Windows.Forms.TextBox]$Box, [Parameter(Mandatory)][AllowEmptyString()][string]$Text)
    [void][FormsBench.Bench]::TypeText($Box, $Text)
}

# Answers the next folder dialog; -During runs while it is open.
function Add-FolderAnswer {
    [CmdletBinding(DefaultParameterSetName = 'OK')]
    param(
        [Parameter(Mandatory, ParameterSetName = 'OK', Position = 0)][string]$Path,
        [Parameter(Mandatory, ParameterSetName = 'Cancel')][switch]$Cancel,
        [scriptblock]$During
    )
    if ($Cancel) { [FormsBench.Bench]::AnswerFolderCancel($During) } else { [FormsBench.Bench]::AnswerFolder($Path, $During) }
}

# Answers the next message box. A box with only OK needs no answer.
function Add-MessageBoxAnswer {
    param([System.Windows.Forms.DialogResult]$Result = 'OK', [scriptblock]$During)
    [FormsBench.Bench]::AnswerMessageBox($Result, $During)
}

# Schedules an event to fire inside the Nth DoEvents call from now (1 = next).
function Register-PumpEvent {
    [CmdletBinding()]
    param(
        [Parameter(Mandatory, Position = 0)][ValidateRange(1, [int]::MaxValue)][int]$Pump,
        [Parameter(Mandatory, ParameterSetName = 'Click')][System.Windows.Forms.Control]$Click,
        [Parameter(Mandatory, ParameterSetName = 'Close')][switch]$CloseRequest,
        [Parameter(ParameterSetName = 'Close')][System.Windows.Forms.Form]$Form,
        [Parameter(Mandatory, ParameterSetName = 'Folder')][AllowNull()][string]$FolderChoice,
        [Parameter(Mandatory, ParameterSetName = 'FolderCancel')][switch]$FolderCancel,
        [Parameter(Mandatory, ParameterSetName = 'Folder')]
        [Parameter(Mandatory, ParameterSetName = 'FolderCancel')][System.Windows.Forms.Control]$Browse,
        [Parameter(Mandatory, ParameterSetName = 'Type')][System.Windows.Forms.TextBox]$Box,
        [Parameter(Mandatory, ParameterSetName = 'Type')][AllowEmptyString()][string]$Text,
        [Parameter(Mandatory, ParameterSetName = 'Script')][scriptblock]$Script,
        [switch]$PassThru
    )
    $bench = [FormsBench.Bench]
    $scheduled = switch ($PSCmdlet.ParameterSetName) {
        'Click' { $bench::ScheduleClick($Pump, $Click) }
        'Close' { if (-not $Form) { $Form = Get-ShownForm }; $bench::ScheduleCloseRequest($Pump, $Form) }
        'Folder' { $bench::ScheduleFolderChoice($Pump, $Browse, $FolderChoice) }
        'FolderCancel' { $bench::ScheduleFolderChoice($Pump, $Browse, $null) }
        'Type' { $bench::ScheduleTypeText($Pump, $Box, $Text) }
        'Script' { $bench::ScheduleScript($Pump, $Script) }
    }
    if ($PassThru) { $scheduled }
}

# The journal so far (also usable inside a scenario), optionally filtered.
function Get-BenchJournal {
    param(
        [FormsBench.EntryKind]$Kind,
        [string]$Name,
        [string]$Member,
        [long]$After = 0
    )
    foreach ($e in [FormsBench.Bench]::Journal) {
        if ($e.Seq -le $After) { continue }
        if ($PSBoundParameters.ContainsKey('Kind') -and $e.Kind -ne $Kind) { continue }
        if ($Name -and $e.Name -ne $Name) { continue }
        if ($Member -and $e.Member -ne $Member) { continue }
        $e
    }
}

# The sequence number of the latest journal entry: a mark to read from.
function Get-BenchSequence { [FormsBench.Bench]::Sequence }

<#
.SYNOPSIS
Writes a copy of the launcher script, optionally edited, keeping its byte-order
mark and CRLF line ends. -Edit gets the text with LF line ends and returns the
new text.
#>
function New-LauncherCopy {
    param(
        [Parameter(Mandatory)][string]$Destination,
        [string]$Source = $script:DefaultLauncher,
        [scriptblock]$Edit
    )
    $text = [IO.File]::ReadAllText($Source, (New-Object System.Text.UTF8Encoding $false)).Replace("`r`n", "`n")
    if ($Edit) {
        $edited = & $Edit $text
        if ($edited -isnot [string]) { throw '-Edit must return the new script text.' }
        if ($edited -ceq $text) { throw '-Edit left the script unchanged.' }
        $text = $edited
    }
    $folder = [IO.Path]::GetDirectoryName([IO.Path]::GetFullPath($Destination))
    [void][IO.Directory]::CreateDirectory($folder)
    [IO.File]::WriteAllText($Destination, $text.Replace("`n", "`r`n"), (New-Object System.Text.UTF8Encoding $true))
    return [IO.Path]::GetFullPath($Destination)
}

# The script as it ships: the build joins launcher/src into it.
function Get-LauncherPath {
    if (-not [IO.File]::Exists($script:DefaultLauncher)) {
        throw "No launcher script at $($script:DefaultLauncher): run scripts/build first."
    }
    $script:DefaultLauncher
}

# A whole number of the script's limits block, as the script sets it, for
# tests that depend on it rather than on a copy of it.
function Get-LauncherLimit([string]$Name) {
    $pattern = '(?m)^\$script:' + [regex]::Escape($Name) + ' = (\d+)\r?$'
    $match = [regex]::Match([IO.File]::ReadAllText((Get-LauncherPath)), $pattern)
    if (-not $match.Success) { throw "The launcher script sets no whole number `$script:$Name." }
    [long]$match.Groups[1].Value
}

# The warning box's text for a failure: the message, then a paragraph that
# names the run's launcher log.
function Get-FailureBoxText([string]$Message, $Run) {
    "$Message`r`n`r`nDetails are in the launcher log: $([IO.Path]::Combine($Run.AppData, 'Hollowmere', 'launcher.log'))"
}

# The names in APPDATA\Hollowmere other than the launcher log, which every start
# writes; nothing when the folder does not exist.
function Get-ConfigItems([string]$AppData) {
    $folder = [IO.Path]::Combine($AppData, 'Hollowmere')
    if (-not [IO.Directory]::Exists($folder)) { return }
    Get-ChildItem -LiteralPath $folder -Force | Where-Object { $_.Name -notin 'launcher.log', 'launcher.log.1' } |
        Sort-Object Name | ForEach-Object Name
}
function Get-RepoRoot { $script:RepoRoot }

# This same PowerShell as a program and its first arguments: a dotnet-tool
# install runs pwsh.dll under dotnet.
function Get-ThisPowerShell {
    $program = [Environment]::ProcessPath
    if ([IO.Path]::GetFileNameWithoutExtension($program) -eq 'dotnet') { return @($program, [Environment]::GetCommandLineArgs()[0]) }
    return @($program)
}

Initialize-FormsBench

Export-ModuleMember -Function Invoke-Launcher, Send-Click, Send-CloseRequest, Send-Text, Add-FolderAnswer,
    Add-MessageBoxAnswer, Register-PumpEvent, Get-BenchJournal, Get-BenchSequence, New-LauncherCopy,
    Get-LauncherPath, Get-LauncherLimit, Get-RepoRoot, Get-FailureBoxText, Get-ConfigItems, Get-ThisPowerShell
