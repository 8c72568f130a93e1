# Runs the Pester suites. Fails when a test, block or file fails, when a test is
# skipped, and when no test ran at all (a wrong path or filter must not pass).
#   pwsh -NoProfile -File tests/launcher/run.ps1 [-Path tests/launcher] [-TagFilter x] [-FullNameFilter '*guard*']
[CmdletBinding()]
param(
    [string[]]$Path,
    [string[]]$TagFilter,
    [string[]]$ExcludeTagFilter,
    [string[]]$FullNameFilter,
    [ValidateSet('None', 'Normal', 'Detailed', 'Diagnostic')][string]$Output = 'Detailed'
)
$ErrorActionPreference = 'Stop'

$repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))

if (-not $Path) {
    $Path = foreach ($leaf in 'tests/launcher', 'tests/servers', 'tests/e2e', 'tests/docs') {
        $candidate = [IO.Path]::Combine($repo, $leaf)
        if ([IO.Directory]::Exists($candidate)) { $candidate }
    }
} else {
    # "pwsh -File" hands a list over as one text: "a,b".
    $Path = @($Path | ForEach-Object { $_ -split ',' } | ForEach-Object { $_.Trim() } | Where-Object { $_ })
    # Relative paths may be given from the current folder or from the repository root.
    $Path = foreach ($p in $Path) {
        if (Test-Path -LiteralPath $p) { (Resolve-Path -LiteralPath $p).Path }
        elseif (Test-Path -LiteralPath ([IO.Path]::Combine($repo, $p))) { [IO.Path]::Combine($repo, $p) }
        else { throw "No such test path: $p" }
    }
}
if (-not $Path) { throw 'No test folders found.' }

$pesterModule = & bash ([IO.Path]::Combine($repo, 'scripts', 'pester-path'))
if ($LASTEXITCODE -ne 0 -or -not $pesterModule) { throw 'Pester is not installed; run scripts/setup-test.' }
Import-Module ([string]$pesterModule).Trim() -Force

$config = New-PesterConfiguration
$config.Run.Path = [string[]]$Path
$config.Run.Exit = $true
$config.Run.PassThru = $true
$config.Output.Verbosity = $Output
function Split-List([string[]]$items) { @($items | ForEach-Object { $_ -split ',' } | ForEach-Object { $_.Trim() } | Where-Object { $_ }) }
if ($TagFilter) { $config.Filter.Tag = Split-List $TagFilter }
if ($ExcludeTagFilter) { $config.Filter.ExcludeTag = Split-List $ExcludeTagFilter }
if ($FullNameFilter) { $config.Filter.FullName = Split-List $FullNameFilter }

# With Run.Exit, Pester itself ends the process with a non-zero code on failure.
Invoke-Pester -Configuration $config -OutVariable pesterRun | Out-Null
$result = $pesterRun[0]
if ($result.SkippedCount -gt 0) {
    Write-Host "FAILED: $($result.SkippedCount) test(s) skipped; every test must run." -ForegroundColor Red
    exit 1
}
if ($result.PassedCount -eq 0) {
    Write-Host "FAILED: no test ran (paths: $($Path -join ', '))." -ForegroundColor Red
    exit 1
}
exit 0
