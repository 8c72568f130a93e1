# ---------------------------------------------------------------------------
# Download progress (launcher/src/70-download-progress.ps1)
# ---------------------------------------------------------------------------


# A size for the player: MB below a GB, one decimal (1 MB = 1,048,576 bytes,
# as Explorer counts).
function Format-Size([long]$bytes) {
    $culture = [Globalization.CultureInfo]::InvariantCulture
    if ($bytes -ge 1GB) { return ($bytes / 1GB).ToString('N1', $culture) + ' GB' }
    return ($bytes / 1MB).ToString('N1', $culture) + ' MB'
}

# The counters of one run of downloads: Done (bytes of the plan on disk,
# resumed partial files included) of Total for the bar and the status line,
# Received (bytes that arrived in this run) for the speed, and what the
# status line last showed. Line is the status text without the figures.
# Buffers lends the transfer buffers from download to download. Without
# $status (a lone Download-Item) the status is never due.
function New-DownloadRun([long]$total, [bool]$status = $true) {
    $due = if ($status) { [long]0 } else { [long]::MaxValue }
    return @{ Done = [long]0; Total = $total; NextBar = [long]0; Received = [long]0; Line = ''; Shown = $null; Due = $due
        Clock = [Diagnostics.Stopwatch]::StartNew(); First = [long]-1; RoundTrip = [double]-1
        Times = New-Object 'System.Collections.Generic.List[long]'; Bytes = New-Object 'System.Collections.Generic.List[long]'
        Buffers = [System.Collections.Generic.Stack[byte[]]]::new() }
}

# The status text of a run at $now (milliseconds on the run's clock): Line,
# then the bytes done of the total, the speed over the recent seconds once
# bytes have arrived, and the time left at the average speed since the first
# byte once the run has received for SteadySeconds, while bytes remain.
function Get-DownloadStatus($run, [long]$now) {
    $culture = [Globalization.CultureInfo]::InvariantCulture
    if ($run.First -lt 0 -and $run.Received -gt 0) {
        # The bytes arrived after the last look that saw none.
        $run.First = if ($run.Times.Count -gt 0) { $run.Times[$run.Times.Count - 1] } else { $now }
    }
    $run.Times.Add($now)
    $run.Bytes.Add($run.Received)
    # The oldest look kept is the newest one at least SpeedSeconds old.
    while ($run.Times.Count -gt 2 -and $run.Times[1] -le $now - $script:SpeedSeconds * 1000) {
        $run.Times.RemoveAt(0)
        $run.Bytes.RemoveAt(0)
    }
    $text = "$($run.Line) ($(($run.Done / 1MB).ToString('N1', $culture)) of $(($run.Total / 1MB).ToString('N1', $culture)) MB"
    $span = $now - $run.Times[0]
    if ($run.First -ge 0 -and $span -gt 0) {
        $text += ', ' + (($run.Received - $run.Bytes[0]) * 1000.0 / $span / 1MB).ToString('N1', $culture) + ' MB/s'
        $since = $now - $run.First
        $left = $run.Total - $run.Done
        if ($since -ge $script:SteadySeconds * 1000 -and $left -gt 0) {
            $seconds = [long][Math]::Round([double]$left * $since / $run.Received / 1000)
            $clock = [TimeSpan]::FromSeconds($seconds)
            $shown = if ($seconds -ge 3600) { '{0}:{1:00}:{2:00}' -f [Math]::Floor($clock.TotalHours), $clock.Minutes, $clock.Seconds }
                else { '{0}:{1:00}' -f $clock.Minutes, $clock.Seconds }
            $text += ", $shown left"
        }
    }
    return $text + ')'
}

# Sets the run's status text, when it reads differently, once its time is due:
# callers test $run.Due themselves (a call costs more than the test), and
# the next time is StatusMilliseconds away; the first is due at once.
function Show-DownloadStatus($run) {
    $now = $run.Clock.ElapsedMilliseconds
    $run.Due = $now + $script:StatusMilliseconds
    $text = Get-DownloadStatus $run $now
    if ($text -cne $run.Shown) {
        $run.Shown = $text
        Set-Status $text
    }
}

