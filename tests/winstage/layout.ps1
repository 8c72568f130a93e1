# The launcher window's layout as the script builds it, for the Windows stage,
# so that the stage keeps no copy of it: the script runs on the stand-in forms
# layer of the Pester bench (no window), with a game in the folder beside the
# script's own, and written one line for the window, then one for each
# control in creation order:
#
#   window|W,H|TITLE
#   control|NAME|CLASS|X,Y,W,H|ENABLED|FACE|POINTS|WEIGHT|TEXT
#
# W,H is the window's outer size at 96 DPI. NAME is the control's Name (empty when the script gives none), CLASS the
# Win32 class that Windows Forms creates for that kind of control, the bounds
# are those at 96 DPI, the font is the one the control draws with (WEIGHT 400
# or 700), and TEXT is its text at start-up, line ends written as \r and \n as
# the inspector writes them.
#
#   pwsh -NoProfile -File tests/winstage/layout.ps1 SCRIPT OUTFILE
param(
    [Parameter(Mandatory)][string]$Script,
    [Parameter(Mandatory)][string]$OutFile
)
$ErrorActionPreference = 'Stop'
Import-Module ([IO.Path]::Combine($PSScriptRoot, '..', 'launcher', 'bench', 'LauncherBench.psm1')) -Force

# The window class of each kind (WindowsForms10.<class>.app...; a Panel is a plain Forms window).
$classes = @{
    Label = 'Static'; Button = 'Button'; CheckBox = 'Button'; TextBox = 'Edit'
    Panel = 'Window.8'; ProgressBar = 'msctls_progress32'
}

$folder = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hollowmere-layout-' + [Guid]::NewGuid().ToString('N').Substring(0, 8))
try {
    $copy = New-LauncherCopy -Source $Script -Destination ([IO.Path]::Combine($folder, 'launcher', 'HollowmereLauncher.ps1'))
    $client = [IO.Path]::Combine($folder, 'Vesk48', 'bin64', 'vesk.bin')
    [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($client))
    [IO.File]::WriteAllText($client, '')
    $run = Invoke-Launcher -Path $copy -Environment @{ APPDATA = [IO.Path]::Combine($folder, 'AppData') }
    $window = $run.Window
    $lines = @('window|{0},{1}|{2}' -f $window.Size.Width, $window.Size.Height, $window.Text)
    $lines += foreach ($control in $window.Controls) {
        $kind = $control.GetType().Name
        if (-not $classes.ContainsKey($kind)) { throw "No window class known for a $kind." }
        $font = $control.Font
        $weight = if ($font.Bold) { 700 } else { 400 }
        $b = $control.Bounds
        $text = $control.Text.Replace("`r", '\r').Replace("`n", '\n')
        'control|{0}|{1}|{2},{3},{4},{5}|{6}|{7}|{8}|{9}|{10}' -f $control.Name, $classes[$kind], $b.X, $b.Y, $b.Width, $b.Height,
            [int]$control.Enabled, $font.Name, $font.Size, $weight, $text
    }
    [IO.File]::WriteAllLines($OutFile, [string[]]$lines)
} finally {
    Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
}
