# ---------------------------------------------------------------------------
# Game launch (launcher/src/90-game-launch.ps1)
# ---------------------------------------------------------------------------

function Detach-StdHandles {
    # The script host's standard handles are the bootstrap's pipe and NUL; a
    # client that inherited them would keep the bootstrap waiting for the game.
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) { return }
    if (-not ('Hollowmere.StdHandles' -as [type])) {
        Add-Type -Namespace Hollowmere -Name StdHandles -MemberDefinition @'
[DllImport("kernel32.dll", SetLastError = true)] public static extern IntPtr GetStdHandle(int nStdHandle);
[DllImport("kernel32.dll", SetLastError = true)] public static extern bool SetHandleInformation(IntPtr hObject, int dwMask, int dwFlags);
'@
    }
    foreach ($id in -10, -11, -12) {
        $handle = [Hollowmere.StdHandles]::GetStdHandle($id)
        if ($handle -ne [IntPtr]::Zero -and $handle -ne [IntPtr]::new(-1)) {
            [void][Hollowmere.StdHandles]::SetHandleInformation($handle, 1, 0)
        }
    }
}

function Launch-Game {
    $root = Root-Path
    Save-Settings
    if ($script:Planned.Count -gt 0) { throw 'Updates are pending. Click APPLY UPDATES before playing.' }
    if ($chkLan.Checked) { $server = $script:LanServer } else { $server = ([Uri]$script:HostBase).Host }
    $address = [Net.Dns]::GetHostAddresses($server) |
        Where-Object { $_.AddressFamily -eq [Net.Sockets.AddressFamily]::InterNetwork } |
        Select-Object -First 1
    if ($null -eq $address) { throw 'Cannot resolve Hollowmere server IPv4 address.' }
    $info = New-Object System.Diagnostics.ProcessStartInfo
    $info.FileName = [IO.Path]::Combine($root, $script:ClientMarker)
    $info.Arguments = "-ip:$($address.IPAddressToString) -port:$($script:ClientPort) -loginex -st -webshopevent:2"
    $info.WorkingDirectory = $root
    $info.UseShellExecute = $false
    Detach-StdHandles
    $p = [System.Diagnostics.Process]::Start($info)
    if ($null -eq $p) { throw 'Windows could not start VESK.' }
    Write-Log "launch: $($info.FileName) $($info.Arguments), PID $($p.Id)"
    Set-Status "Game started (PID $($p.Id)). Have fun in Duneholt!"
    $script:Busy = $false
    $window.Close()
}

