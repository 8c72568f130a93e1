# ---------------------------------------------------------------------------
# Launcher core and action guard (the log, waits, the guard) (launcher/src/05-core.ps1)
# ---------------------------------------------------------------------------

# The launcher log: one line per event, UTC time first. Writing it never
# fails or holds up an action: a log that cannot be written is skipped. The
# file is opened for each line, or kept open through an APPLY run (Open-Log),
# where a line per file would otherwise cost an open and a close; either way
# each line is written at once and the file stays readable for the player.
function Write-Log([string]$text) {
    try {
        $time = [DateTime]::UtcNow.ToString('yyyy-MM-dd HH:mm:ss.fff', [Globalization.CultureInfo]::InvariantCulture)
        $bytes = [Text.Encoding]::UTF8.GetBytes("$time UTC  " + ($text -replace '[\r\n]+', ' ') + "`r`n")
        $stream = $script:LogStream
        $kept = $null -ne $stream
        if (-not $kept) { $stream = Open-LogStream }
        try {
            if ($stream.Length + $bytes.Length -gt $script:LogLimit) {
                $stream.Dispose()
                $script:LogStream = $null
                $older = $script:LogFile + '.1'
                if ([IO.File]::Exists($older)) { [IO.File]::Delete($older) }
                [IO.File]::Move($script:LogFile, $older)
                $stream = Open-LogStream
                if ($kept) { $script:LogStream = $stream }
            }
            $stream.Write($bytes, 0, $bytes.Length)
            $stream.Flush()
        } finally {
            if (-not $kept) { $stream.Dispose() }
        }
    } catch {
    }
}

function Open-LogStream {
    try {
        return [IO.FileStream]::new($script:LogFile, [IO.FileMode]::Append, [IO.FileAccess]::Write, [IO.FileShare]::ReadWrite)
    } catch [IO.DirectoryNotFoundException] {
        [void][IO.Directory]::CreateDirectory($script:ConfigDir)
        return [IO.FileStream]::new($script:LogFile, [IO.FileMode]::Append, [IO.FileAccess]::Write, [IO.FileShare]::ReadWrite)
    }
}

# Keeps the log open until Close-Log; a log that cannot be opened is opened
# for each line as usual.
function Open-Log {
    try { $script:LogStream = Open-LogStream } catch { $script:LogStream = $null }
}

function Close-Log {
    if ($null -ne $script:LogStream) { $script:LogStream.Dispose() }
    $script:LogStream = $null
}

# A failure for the log: every exception level (type and message), then where
# in the script it was raised: the line, and the function of the first frame
# of its script stack (scripts/script-line maps the line to its source file).
function Format-Failure([System.Management.Automation.ErrorRecord]$record) {
    # Called while a failure is handled: it must not raise one of its own.
    try {
        $levels = New-Object 'System.Collections.Generic.List[string]'
        for ($e = $record.Exception; $null -ne $e; $e = $e.InnerException) {
            $levels.Add("$($e.GetType().FullName): $($e.Message)")
        }
        $where = $record.InvocationInfo
        $frame = [regex]::Match("$($record.ScriptStackTrace)", '^at ([^,\r\n]+),')
        $in = if ($frame.Success) { " in $($frame.Groups[1].Value)" } else { '' }
        $line = if ($null -ne $where -and $where.ScriptLineNumber -gt 0) { "line $($where.ScriptLineNumber)${in}: $("$($where.Line)".Trim())" } else { "line unknown$in" }
        return ($levels -join ' ---> ') + " [at script $line]"
    } catch {
        return "[the failure could not be described: $($_.Exception.GetType().FullName)]"
    }
}

function Format-Seconds([Diagnostics.Stopwatch]$clock) {
    return $clock.Elapsed.TotalSeconds.ToString('0.000', [Globalization.CultureInfo]::InvariantCulture)
}

# What a helper needs to know about the player's system.
function Get-Platform {
    # FrameworkDescription needs .NET Framework 4.7.1; older ones name only the CLR.
    $runtime = 'System.Runtime.InteropServices.RuntimeInformation' -as [type]
    $dotnet = if ($null -ne $runtime) { $runtime::FrameworkDescription } else { "CLR $([Environment]::Version)" }
    return "PowerShell $($PSVersionTable.PSVersion), $dotnet, $([Environment]::OSVersion.VersionString)"
}

$signing = if ($script:ManifestKeys.Count -gt 0) { "updates signed, $($script:ManifestKeys.Count) key(s) pinned" } else { 'updates are not signed' }
$mirrorsNamed = if ($script:Mirrors.Count -gt 0) { ", mirrors $($script:Mirrors -join ', ')" } else { '' }
Write-Log "start: launcher $($script:CurrentVersion), $(Get-Platform), host $($script:PublicHost)$mirrorsNamed, LAN server $($script:LanServer), $signing"

function Set-Status([string]$message) {
    $lblStatus.Text = $message
    [System.Windows.Forms.Application]::DoEvents()
}

function Show-Failure([string]$message) {
    Set-Status "ERROR: $message"
    $text = "$message`r`n`r`nDetails are in the launcher log: $($script:LogFile)"
    [void][System.Windows.Forms.MessageBox]::Show($text, 'Hollowmere Launcher',
        [System.Windows.Forms.MessageBoxButtons]::OK, [System.Windows.Forms.MessageBoxIcon]::Warning)
}

# The launcher's own messages as they are; a failure of the system with its
# distinct inner causes after it, innermost last, and without the wrappers that
# only say a .NET call or a task failed.
function Get-FailureText([Exception]$exception) {
    while (($exception -is [System.Management.Automation.MethodInvocationException] -or
            $exception -is [AggregateException]) -and $null -ne $exception.InnerException) {
        $exception = $exception.InnerException
    }
    $text = $exception.Message
    for ($inner = $exception.InnerException; $null -ne $inner; $inner = $inner.InnerException) {
        if ($inner -isnot [AggregateException] -and -not $text.Contains($inner.Message)) {
            $text += ' -> ' + $inner.Message
        }
    }
    return $text
}

# The progress scale: done of total in per mille, the exact quotient rounded
# half to even, never over 1000 ([long]1: Max(int, int) would refuse sizes over 2 GiB).
function Set-Progress([long]$done, [long]$total) {
    $progress.Value = [int][Math]::Min(1000, [Math]::Round([decimal]$done * 1000 / [Math]::Max([long]1, $total), [MidpointRounding]::ToEven))
}

# Waits for a task with the window alive. Ends with $limitText after $limit
# seconds, and with $cancelText when a close request is pending, whichever
# pump handled it and even when the task is already done, so that where a
# close request stops a run does not depend on timing; without $cancelText a
# close request waits.
function Wait-Task([System.Threading.Tasks.Task]$task, [double]$limit, [string]$limitText, [string]$cancelText) {
    if ($cancelText -and $script:Cancel) { throw $cancelText }
    if ($task.IsCompleted) { return }
    $tasks = [System.Threading.Tasks.Task[]]@($task)
    $clock = [Diagnostics.Stopwatch]::StartNew()
    while ($true) {
        # WaitAny, unlike Wait, does not throw: a failed task raises its own
        # text when the caller takes its result.
        if ([System.Threading.Tasks.Task]::WaitAny($tasks, $script:PumpMilliseconds) -eq 0) { return }
        [System.Windows.Forms.Application]::DoEvents()
        if ($cancelText -and $script:Cancel) { throw $cancelText }
        if ($clock.Elapsed.TotalSeconds -ge $limit) { throw $limitText }
    }
}

# Only a JSON object counts; PowerShell 7 would unroll a one-element array
# into one. Other JSON gives $null; text that is no JSON raises.
function ConvertFrom-JsonObject([string]$text) {
    $data = ConvertFrom-Json -InputObject $text
    if ($data -is [System.Management.Automation.PSCustomObject] -and $text -match '^\s*\{') { return $data }
    return $null
}

function Invoke-Safe([scriptblock]$action) {
    if ($script:Busy) { return }
    $script:Busy = $true
    $script:Cancel = $false
    $btnPlay.Enabled = $false
    $btnCheck.Enabled = $false
    $btnUpdate.Enabled = $false
    # BROWSE would drop the plan and manifest under a running action.
    $btnBrowse.Enabled = $false
    $name = $action.ToString().Trim()
    Write-Log "action $name started"
    $clock = [Diagnostics.Stopwatch]::StartNew()
    try {
        & $action
        Write-Log "action $name succeeded in $(Format-Seconds $clock) s"
    } catch {
        Write-Log "action $name failed in $(Format-Seconds $clock) s: $(Format-Failure $_)"
        Show-Failure (Get-FailureText $_.Exception)
    } finally {
        $script:Busy = $false
        $btnPlay.Enabled = $true
        $btnCheck.Enabled = $true
        $btnUpdate.Enabled = ($script:Planned.Count -gt 0)
        $btnBrowse.Enabled = $true
    }
    # An action that staged a launcher the patch needs closes the window;
    # the script then exits with ExitCode, and the exe starts the new one.
    if ($null -ne $script:ExitCode) { $window.Close() }
}

