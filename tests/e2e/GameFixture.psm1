# Game folders and a published patch for the launcher's tests (pwsh 7 on Linux).
#
#   New-GameFolder -Path DIR [-NotExecutable]  -> DIR with bin64/vesk.bin, a stand-in client
#   Get-ClientRecord -Root DIR [-WaitSeconds n] -> how the stand-in was started, or $null
#   Wait-ClientExit -Record R                   -> waits until that stand-in has ended
#   Publish-PatchTree -Tree DIR -Destination DIR -Version V
#                                               -> launcher/manifest.json + launcher/files/<sha256>.bin
#
# The stand-in is a shell script that the kernel runs through its #! line, so
# the launcher can start it directly, as it starts the real client. It writes
# bin64/vesk-run.txt (its pid, parent pid, working directory, the value of
# HOLLOWMERE_CLIENT_MARK and every argument, one a line) and stays alive for
# two seconds, like a client that keeps running after the launcher has gone.

Set-StrictMode -Version 3.0

$script:StandIn = @'
#!/bin/sh
# Stand-in for the game client: records how it was started, then stays a moment.
here=$(dirname "$0")
{
  printf 'pid=%s\n' "$$"
  printf 'ppid=%s\n' "$PPID"
  printf 'cwd=%s\n' "$(pwd -P)"
  printf 'mark=%s\n' "${HOLLOWMERE_CLIENT_MARK-}"
  printf 'argc=%s\n' "$#"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
} > "$here/vesk-run.tmp"
mv "$here/vesk-run.tmp" "$here/vesk-run.txt"
sleep 2
'@.Replace("`r`n", "`n")

function Get-StandInBytes {
    [Text.Encoding]::ASCII.GetBytes($script:StandIn)
}

function New-GameFolder {
    <#
    .SYNOPSIS
    Creates a game folder whose bin64/vesk.bin is the stand-in client; returns its full path.
    #>
    [CmdletBinding()]
    [OutputType([string])]
    param([Parameter(Mandatory)][string]$Path, [switch]$NotExecutable)
    $root = [IO.Path]::GetFullPath($Path)
    $bin = [IO.Path]::Combine($root, 'bin64')
    [void][IO.Directory]::CreateDirectory($bin)
    $client = [IO.Path]::Combine($bin, 'vesk.bin')
    [IO.File]::WriteAllBytes($client, (Get-StandInBytes))
    $mode = [IO.UnixFileMode]'UserRead,UserWrite,GroupRead,OtherRead'
    if (-not $NotExecutable) { $mode = $mode -bor [IO.UnixFileMode]'UserExecute,GroupExecute,OtherExecute' }
    [IO.File]::SetUnixFileMode($client, $mode)
    $root
}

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

function Get-Sha256Hex([string]$Path) {
    $stream = [IO.File]::OpenRead($Path)
    try { [Convert]::ToHexString([Security.Cryptography.SHA256]::HashData($stream)).ToLowerInvariant() }
    finally { $stream.Dispose() }
}

function Publish-PatchTree {
    <#
    .SYNOPSIS
    Publishes every file under TREE as patch VERSION into DESTINATION, laid out
    as the patch server serves it; returns the manifest's entries.
    #>
    [CmdletBinding()]
    param(
        [Parameter(Mandatory)][string]$Tree,
        [Parameter(Mandatory)][string]$Destination,
        [Parameter(Mandatory)][string]$Version
    )
    $treeFull = [IO.Path]::GetFullPath($Tree)
    $store = [IO.Path]::Combine($Destination, 'launcher', 'files')
    [void][IO.Directory]::CreateDirectory($store)
    $entries = foreach ($file in [IO.Directory]::GetFiles($treeFull, '*', [IO.SearchOption]::AllDirectories) | Sort-Object) {
        $sha = Get-Sha256Hex $file
        $blob = "$sha.bin"
        $blobPath = [IO.Path]::Combine($store, $blob)
        if (-not [IO.File]::Exists($blobPath)) { [IO.File]::Copy($file, $blobPath) }
        [pscustomobject][ordered]@{
            path   = [IO.Path]::GetRelativePath($treeFull, $file).Replace('\', '/')
            size   = (New-Object IO.FileInfo $file).Length
            sha256 = $sha
            blob   = $blob
        }
    }
    $manifest = [ordered]@{ schema = 1; version = $Version; files = @($entries) }
    # Written beside, then renamed: nginx may be serving the old one.
    $target = [IO.Path]::Combine($Destination, 'launcher', 'manifest.json')
    [IO.File]::WriteAllText("$target.tmp", ($manifest | ConvertTo-Json -Depth 5), [Text.UTF8Encoding]::new($false))
    [IO.File]::Move("$target.tmp", $target, $true)
    @($entries)
}

Export-ModuleMember -Function New-GameFolder, Get-StandInBytes, Get-ClientRecord, Wait-ClientExit, Get-Sha256Hex, Publish-PatchTree
