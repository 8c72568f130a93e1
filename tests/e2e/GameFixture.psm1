# Game folders and a published patch for the launcher's tests (pwsh 7 on Linux).
#
#   New-GameFolder -Path DIR [-NotExecutable]  -> DIR with bin64/vesk.bin, a stand-in client
#   Get-ClientRecord -Root DIR [-WaitSeconds n] -> how the stand-in was started, or $null
#   Wait-ClientExit -Record R                   -> waits until that stand-in has ended
#   Publish-PatchTree -Root DIR -Tree DIR -Version V
#                                               -> launcher/manifest.json + launcher/files/<sha256>.bin;
#                                                  .Entries lists the manifest's files
#   Get-Sha256Hex -LiteralPath FILE | -Bytes B  -> lower-case digest
#
# New-GameFolder, Publish-PatchTree and Get-Sha256Hex come from the launcher
# tests' fixtures (tests/launcher/fixtures/PatchFixtures.ps1), where the
# stand-in client is described; this module adds reading what the stand-in
# recorded.

Set-StrictMode -Version 3.0

. ([IO.Path]::Combine($PSScriptRoot, '..', 'launcher', 'fixtures', 'PatchFixtures.ps1'))

function Get-ClientRecord {
    <#
    .SYNOPSIS
    What the stand-in in ROOT recorded: Pid, ParentPid, WorkingDirectory, Marker,
    Arguments (string[]); $null when it has not run (after waiting -WaitSeconds).
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory)][string]$Root, [double]$WaitSeconds = 0)
    $file = [IO.Path]::Combine($Root, 'bin64', 'vesk-run.txt')
    $deadline = [DateTime]::UtcNow.AddSeconds($WaitSeconds)
    while (-not [IO.File]::Exists($file)) {
        if ([DateTime]::UtcNow -ge $deadline) { return $null }
        Start-Sleep -Milliseconds 25
    }
    $values = @{ pid = $null; ppid = $null; cwd = $null; mark = $null; argc = $null }
    $arguments = [Collections.Generic.List[string]]::new()
    foreach ($line in [IO.File]::ReadAllLines($file)) {
        $cut = $line.IndexOf('=')
        $key = $line.Substring(0, $cut)
        $value = $line.Substring($cut + 1)
        if ($key -eq 'arg') { $arguments.Add($value) } else { $values[$key] = $value }
    }
    [pscustomobject]@{
        Pid              = [int]$values.pid
        ParentPid        = [int]$values.ppid
        WorkingDirectory = $values.cwd
        Marker           = $values.mark
        ArgumentCount    = [int]$values.argc
        Arguments        = $arguments.ToArray()
    }
}

function Wait-ClientExit {
    # The stand-in sleeps for two seconds; a test ends only after it is gone.
    [CmdletBinding()]
    param([Parameter(ValueFromPipeline)]$Record, [double]$TimeoutSeconds = 5)
    process {
        if ($null -eq $Record) { return }
        $deadline = [DateTime]::UtcNow.AddSeconds($TimeoutSeconds)
        while ([IO.Directory]::Exists("/proc/$($Record.Pid)") -and [DateTime]::UtcNow -lt $deadline) {
            Start-Sleep -Milliseconds 50
        }
    }
}

Export-ModuleMember -Function New-GameFolder, Get-StandInBytes, Get-ClientRecord, Wait-ClientExit, Get-Sha256Hex, Publish-PatchTree
