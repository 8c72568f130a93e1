<#
.SYNOPSIS
One measured launcher action on the test bench, for bench/launcher-bench.sh.

.DESCRIPTION
Runs the launcher script on the stand-in forms layer with its patch server
pointed at -BaseUri, then either

  -Mode Download  calls the script's own Download-Item once for one blob,
  -Mode Check     clicks CHECK / REPAIR -Repeat times on -GameDir, or
  -Mode Apply     clicks CHECK / REPAIR and then APPLY UPDATES -Repeat
                  times on -GameDir (which the manifest's files are missing
                  from; before each repeat, all but the folder bin64, where
                  the client is, is removed again),
  -Mode Install   clicks CHECK / REPAIR on -GameDir, a folder that does not
                  exist, and then INSTALL, answering its box Yes; with
                  -CheckOnly only the check. Also prints how many files the
                  check hashed (none is right: there is nothing to hash),

and prints key=value lines: the seconds each action took (the action alone,
not the start of PowerShell or of the window) and the memory figures of this
process from /proc/self/status. For a download the peak resident set is reset
(clear_refs 5) just before the call, so download_peak_kib is the highest
resident set while the download and its verification ran, whatever PowerShell
and the bench used while starting; with -WarmBlob the host first downloads
that blob once, and a full collection runs before the reset either way.

Start it with SSL_CERT_FILE naming the test CA's trust file.
#>
param(
    [Parameter(Mandatory)][ValidateSet('Download', 'Check', 'Apply', 'Install')][string]$Mode,
    [Parameter(Mandatory)][string]$BaseUri,
    [string]$Launcher,
    [string]$Blob,
    [long]$BlobSize,
    [string]$BlobSha,
    [string]$TempFile,
    [string]$WarmBlob,
    [long]$WarmSize,
    [string]$WarmSha,
    [string]$GameDir,
    [int]$Repeat = 1,
    [switch]$CheckOnly
)
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'

$benchModule = [IO.Path]::Combine($PSScriptRoot, '..', '..', 'tests', 'launcher', 'bench', 'LauncherBench.psm1')
Import-Module $benchModule -Force
if (-not $Launcher) { $Launcher = Get-LauncherPath }

function Get-MemoryStatus {
    $status = @{}
    foreach ($line in [IO.File]::ReadAllLines('/proc/self/status')) {
        if ($line -match '^(VmHWM|VmRSS):\s+(\d+) kB') { $status[$Matches[1]] = [long]$Matches[2] }
    }
    return $status
}

function Format-Seconds([Diagnostics.Stopwatch]$clock) {
    $clock.Elapsed.TotalSeconds.ToString('0.000', [Globalization.CultureInfo]::InvariantCulture)
}

# Names that the launcher's own scope could shadow are kept apart: the
# scenario runs below the script and sees these through the caller's scope.
$bench = @{ Base = $BaseUri.TrimEnd('/'); Blob = $Blob; Size = $BlobSize; Sha = $BlobSha
    Temp = $TempFile; Game = $GameDir; Repeat = $Repeat; WarmBlob = $WarmBlob; WarmSize = $WarmSize; WarmSha = $WarmSha
    CheckOnly = [bool]$CheckOnly; Hashes = 0 }

$pointAtServer = {
    $script:HostBase = $bench.Base
    $script:ManifestUri = $script:HostBase + '/launcher/manifest.json'
    $script:FileStoreUri = $script:HostBase + '/launcher/files/'
}

$download = {
    . $pointAtServer
    # The stand-in forms layer journals every property set and message pump,
    # so its memory would grow with the number of blocks: empty the journal
    # every 1000 pumps, and what grows is the script's own.
    $journal = [FormsBench.Bench].GetField('journal', [Reflection.BindingFlags]'NonPublic,Static').GetValue($null)
    if ($journal -isnot [System.Collections.IList]) { throw 'The bench keeps its journal elsewhere now; update this script.' }
    $trim = { $journal.Clear(); Register-PumpEvent 1000 -Script $trim }
    Register-PumpEvent 1000 -Script $trim

    # A download of another blob first: compiling the download's code and the
    # collector's first regions would otherwise count, by an amount that
    # varied from run to run by more than the download itself used.
    if ($bench.WarmBlob) {
        $warm = $bench.Temp + '.warm'
        try {
            Download-Item ($script:FileStoreUri + $bench.WarmBlob) $warm $bench.WarmSize $bench.WarmSha
        } finally {
            [IO.File]::Delete($warm)
        }
    }
    # What start-up and the warm-up left for the collector goes first.
    [GC]::Collect()
    [GC]::WaitForPendingFinalizers()
    [GC]::Collect()
    $committedBefore = [GC]::GetGCMemoryInfo().TotalCommittedBytes
    $before = Get-MemoryStatus
    [IO.File]::WriteAllText('/proc/self/clear_refs', '5')
    $clock = [Diagnostics.Stopwatch]::StartNew()
    Download-Item ($script:FileStoreUri + $bench.Blob) $bench.Temp $bench.Size $bench.Sha
    $clock.Stop()
    $after = Get-MemoryStatus
    "download_seconds=$(Format-Seconds $clock)"
    "startup_peak_kib=$($before.VmHWM)"
    "rss_before_kib=$($before.VmRSS)"
    "download_peak_kib=$($after.VmHWM)"
    "rss_after_kib=$($after.VmRSS)"
    "gc_committed_rise_kib=$([long](([GC]::GetGCMemoryInfo().TotalCommittedBytes - $committedBefore) / 1024))"

    "pumps=$([FormsBench.Bench]::PumpCount)"
}

$check = {
    . $pointAtServer
    Send-Text $txtPath $bench.Game
    for ($i = 1; $i -le $bench.Repeat; $i++) {
        $clock = [Diagnostics.Stopwatch]::StartNew()
        Send-Click $btnCheck
        $clock.Stop()
        if ($lblStatus.Text -notlike 'VESK client is up to date*' -or $script:Planned.Count -ne 0) {
            throw "CHECK did not find the client up to date: $($lblStatus.Text)"
        }
        "check_seconds=$(Format-Seconds $clock)"
    }
    # What the launcher log holds after the runs (0 without one).
    $log = $script:LogFile
    "log_bytes=$(if ($log -and [IO.File]::Exists($log)) { (New-Object IO.FileInfo $log).Length } else { 0 })"
    "log_lines=$(if ($log -and [IO.File]::Exists($log)) { [IO.File]::ReadAllLines($log).Count } else { 0 })"
}

$apply = {
    . $pointAtServer
    Send-Text $txtPath $bench.Game
    for ($i = 1; $i -le $bench.Repeat; $i++) {
        if ($i -gt 1) {
            foreach ($item in [IO.Directory]::GetFileSystemEntries($bench.Game)) {
                if ([IO.Path]::GetFileName($item) -ne 'bin64') { Remove-Item -LiteralPath $item -Recurse -Force }
            }
        }
        Send-Click $btnCheck
        $planned = $script:Planned.Count
        $clock = [Diagnostics.Stopwatch]::StartNew()
        Send-Click $btnUpdate
        $clock.Stop()
        if ($lblStatus.Text -notlike 'Update completed*') { throw "APPLY did not complete: $($lblStatus.Text)" }
        "apply_seconds=$(Format-Seconds $clock)"
    }
    "apply_files=$planned"
}

$install = {
    . $pointAtServer
    # Every file the check hashes is counted, then hashed as ever.
    $hash = ${function:Start-Hash}
    function Start-Hash { $bench.Hashes++; & $hash @args }
    Send-Text $txtPath $bench.Game
    $clock = [Diagnostics.Stopwatch]::StartNew()
    Send-Click $btnCheck
    $clock.Stop()
    if ($lblStatus.Text -notlike 'The game is not installed here*') { throw "CHECK did not plan an install: $($lblStatus.Text)" }
    "check_seconds=$(Format-Seconds $clock)"
    "check_hashes=$($bench.Hashes)"
    "install_files=$($script:Planned.Count)"
    if ($bench.CheckOnly) { return }
    Add-MessageBoxAnswer -Result Yes
    $clock = [Diagnostics.Stopwatch]::StartNew()
    Send-Click $btnUpdate
    $clock.Stop()
    if ($lblStatus.Text -cne 'Installation complete. Click PLAY.') { throw "INSTALL did not complete: $($lblStatus.Text)" }
    "install_seconds=$(Format-Seconds $clock)"
}

$scenario = switch ($Mode) { 'Download' { $download } 'Check' { $check } 'Apply' { $apply } 'Install' { $install } }
# The journal trimming always leaves its next event pending.
$run = Invoke-Launcher -Path $Launcher -Scenario $scenario -AllowLeftovers:($Mode -eq 'Download')
$run.Output
if ($Mode -eq 'Check') { "process_peak_kib=$((Get-MemoryStatus).VmHWM)" }
