# ---------------------------------------------------------------------------
# Launcher window (launcher/src/99-window.ps1)
# ---------------------------------------------------------------------------

# Declares the process DPI-aware before its first window, so that Windows
# draws the window sharp at the display's scale instead of stretching a
# 96-DPI picture of it (powershell.exe declares nothing). SetProcessDPIAware
# (Vista and later; the primary display's scale) through a P/Invoke defined
# with Reflection.Emit, which costs milliseconds: Add-Type would run the C#
# compiler at every start. A failure leaves the window stretched, as before.
function Enable-DpiAwareness {
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) { return }
    try {
        $name = New-Object System.Reflection.AssemblyName 'Hollowmere.Dpi'
        $assembly = [System.Reflection.Emit.AssemblyBuilder]::DefineDynamicAssembly($name, [System.Reflection.Emit.AssemblyBuilderAccess]::Run)
        $type = $assembly.DefineDynamicModule('Hollowmere.Dpi').DefineType('Hollowmere.Dpi.User32', [System.Reflection.TypeAttributes]'Public, Abstract, Sealed')
        [void]$type.DefinePInvokeMethod('SetProcessDPIAware', 'user32.dll',
            [System.Reflection.MethodAttributes]'Public, Static, PinvokeImpl', [System.Reflection.CallingConventions]::Standard,
            [bool], [type[]]@(), [System.Runtime.InteropServices.CallingConvention]::Winapi, [System.Runtime.InteropServices.CharSet]::Auto)
        [void]$type.CreateType()::SetProcessDPIAware()
    } catch {
        Write-Log "display scaling: not declared: $(Format-Failure $_)"
    }
}

# The layout below is in pixels at 96 DPI (100 %); at the display's scale
# every place and size grows by the same factor. Fonts are in points, which
# Windows draws at the display's DPI by itself.
function Get-DisplayScale {
    $graphics = [System.Drawing.Graphics]::FromHwnd([IntPtr]::Zero)
    try { return [double]$graphics.DpiX / 96 } finally { $graphics.Dispose() }
}

function New-ScaledPoint([int]$x, [int]$y) {
    return New-Object System.Drawing.Point([int][Math]::Round($x * $script:Scale), [int][Math]::Round($y * $script:Scale))
}

function New-ScaledSize([int]$w, [int]$h) {
    return New-Object System.Drawing.Size([int][Math]::Round($w * $script:Scale), [int][Math]::Round($h * $script:Scale))
}

function Add-Label([string]$text, [int]$x, [int]$y, [int]$w, [int]$h, [single]$size, [System.Drawing.Color]$color, [bool]$bold = $false) {
    $label = New-Object System.Windows.Forms.Label
    $label.Text = $text
    $label.Location = New-ScaledPoint $x $y
    $label.Size = New-ScaledSize $w $h
    $label.AutoSize = $false
    $style = if ($bold) { [System.Drawing.FontStyle]::Bold } else { [System.Drawing.FontStyle]::Regular }
    $label.Font = New-Object System.Drawing.Font('Segoe UI', $size, $style)
    $label.ForeColor = $color
    $label.BackColor = [System.Drawing.Color]::Transparent
    $window.Controls.Add($label)
    return $label
}

function Add-Button([string]$text, [int]$x, [int]$y, [int]$w, [int]$h, [scriptblock]$action, [bool]$gold = $false) {
    $button = New-Object System.Windows.Forms.Button
    $button.Text = $text
    $button.Location = New-ScaledPoint $x $y
    $button.Size = New-ScaledSize $w $h
    $button.FlatStyle = [System.Windows.Forms.FlatStyle]::Flat
    $button.FlatAppearance.BorderSize = 1
    if ($gold) {
        $button.Tag = @{ Back = $script:Gold; Fore = $script:Dark }
    } else {
        $button.Tag = @{ Back = $script:Accent; Fore = $script:Ink }
    }
    Set-ButtonLook $button
    $button.Add_EnabledChanged({ Set-ButtonLook $this })
    $button.Font = New-Object System.Drawing.Font('Segoe UI', [single]9, [System.Drawing.FontStyle]::Bold)
    $button.Add_Click($action)
    $window.Controls.Add($button)
    return $button
}

# A flat button keeps its colours when disabled, and a gold PLAY looked
# clickable while an action ran: disabled, a button takes the panel's colour
# and muted text; enabled, its own colours (kept in Tag).
function Set-ButtonLook($button) {
    if ($button.Enabled) {
        $button.BackColor = $button.Tag.Back
        $button.ForeColor = $button.Tag.Fore
    } else {
        $button.BackColor = $script:Panel
        $button.ForeColor = $script:Muted
    }
}

function Choose-Folder {
    $dialog = New-Object System.Windows.Forms.FolderBrowserDialog
    try {
        $dialog.Description = 'Select the root VESK 4.8 game folder'
        if ($dialog.ShowDialog($window) -ne [System.Windows.Forms.DialogResult]::OK) { return }
        # The plan goes below, once the choice is saved.
        $script:Choosing = $true
        try { $txtPath.Text = $dialog.SelectedPath } finally { $script:Choosing = $false }
    } finally {
        $dialog.Dispose()
    }
    # The box already shows the new folder: drop the old plan even when the save fails.
    $failure = $null
    try { Save-Settings } catch { $failure = Get-FailureText $_.Exception; Write-Log "BROWSE: settings not saved: $(Format-Failure $_)" }
    Clear-Plan
    if ($null -ne $failure) { Show-Failure $failure }
}

# A plan and a manifest belong to the folder they were checked for.
function Clear-Plan {
    $script:Manifest = $null
    $script:PlanRoot = $null
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    $lblVersion.Text = 'GAME PATCH: NOT CHECKED'
    $btnUpdate.Enabled = $false
    Set-InstallMode $false
}

function Open-Page([string]$path) {
    try {
        Start-Process ($script:HostBase + $path)
    } catch {
        Write-Log "page $path not opened: $(Format-Failure $_)"
        Show-Failure $_.Exception.Message
    }
}

Enable-DpiAwareness
$script:Scale = Get-DisplayScale
if ($script:Scale -ne 1) { Write-Log "display scaling: $([int][Math]::Round($script:Scale * 100)) %" }

$window = New-Object System.Windows.Forms.Form
$window.Text = 'HOLLOWMERE 4.8  |  LAUNCHER'
$window.Size = New-ScaledSize 890 570
$window.MinimumSize = New-ScaledSize 760 530
$window.StartPosition = [System.Windows.Forms.FormStartPosition]::CenterScreen
$window.BackColor = $script:Dark
$window.ForeColor = $script:Ink
$window.Font = New-Object System.Drawing.Font('Segoe UI', [single]10, [System.Drawing.FontStyle]::Regular)
$window.FormBorderStyle = [System.Windows.Forms.FormBorderStyle]::FixedSingle
$window.MaximizeBox = $false

[void](Add-Label '✦' 44 28 65 65 38 $script:Gold)
[void](Add-Label 'HOLLOWMERE' 108 38 560 52 29 $script:Ink $true)
[void](Add-Label 'CLASSIC 4.8  •  GREY HARBOR MARKETPLACE  •  THE WORLD OF DUNEHOLT' 50 100 780 24 9 $script:Gold)

$divider = New-Object System.Windows.Forms.Panel
$divider.Location = New-ScaledPoint 46 142
$divider.Size = New-ScaledSize 786 2
$divider.BackColor = $script:Gold
$window.Controls.Add($divider)

[void](Add-Label 'GAME INSTALLATION FOLDER' 50 167 740 20 10 $script:Gold $true)

$txtPath = New-Object System.Windows.Forms.TextBox
$txtPath.Name = 'txtPath'
$txtPath.Location = New-ScaledPoint 50 194
# A single-line box sizes itself to its font unless told not to; the layout wants 29.
$txtPath.AutoSize = $false
$txtPath.Size = New-ScaledSize 649 29
$txtPath.BackColor = $script:Panel
$txtPath.ForeColor = $script:Ink
$txtPath.BorderStyle = [System.Windows.Forms.BorderStyle]::FixedSingle
# Screen readers name the box and the bar by what their labels say.
$txtPath.AccessibleName = 'Game installation folder'
$window.Controls.Add($txtPath)

$btnBrowse = Add-Button 'BROWSE' 711 192 117 33 { Choose-Folder }
$btnBrowse.Name = 'btnBrowse'

$chkLan = New-Object System.Windows.Forms.CheckBox
$chkLan.Name = 'chkLan'
$chkLan.Text = "Use LAN server ($($script:LanServer)) instead of public hostname"
$chkLan.Location = New-ScaledPoint 50 245
$chkLan.Size = New-ScaledSize 760 28
$chkLan.ForeColor = $script:Muted
$chkLan.Checked = $false
$window.Controls.Add($chkLan)

$lblVersion = Add-Label 'GAME PATCH: NOT CHECKED' 50 294 770 27 12 $script:Gold $true
$lblVersion.Name = 'lblVersion'
$lblStatus = Add-Label 'Choose your game directory and click CHECK / REPAIR.' 50 334 760 39 10 $script:Muted
$lblStatus.Name = 'lblStatus'

$progress = New-Object System.Windows.Forms.ProgressBar
$progress.Name = 'progress'
$progress.Location = New-ScaledPoint 50 386
$progress.Size = New-ScaledSize 778 12
$progress.Minimum = 0
$progress.Maximum = 1000
$progress.Value = 0
$progress.AccessibleName = 'Progress'
$window.Controls.Add($progress)

$btnCheck = Add-Button 'CHECK / REPAIR' 50 423 180 46 { Invoke-Safe { Check-Updates } }
$btnCheck.Name = 'btnCheck'
$btnUpdate = Add-Button 'APPLY UPDATES' 244 423 180 46 { Invoke-Safe { Apply-Updates } }
$btnUpdate.Name = 'btnUpdate'
$btnUpdate.Enabled = $false
$btnPlay = Add-Button 'PLAY VESK  ▶' 605 423 222 46 { Invoke-Safe { Launch-Game } } $true
$btnPlay.Name = 'btnPlay'
$btnNews = Add-Button 'NEWS' 50 482 100 29 { Open-Page '/news' }
$btnNews.Name = 'btnNews'
$btnPatch = Add-Button 'PATCH NOTES' 160 482 140 29 { Open-Page '/patch-notes' }
$btnPatch.Name = 'btnPatch'
$btnShop = Add-Button 'MARKETPLACE' 309 482 155 29 { Open-Page '/shop' }
$btnShop.Name = 'btnShop'
# Two lines high: at this width the text wraps, and one line would cut it off.
$lblFooter = Add-Label "Launcher $($script:CurrentVersion)  •  Files verified with SHA-256  •  Launcher closes when game starts" 475 485 370 30 8 $script:Muted
$lblFooter.Name = 'lblFooter'

# Tab order follows creation order, which is reading order (rows top to
# bottom, left to right), so the path box takes the focus first.
$tabIndex = 0
foreach ($control in $window.Controls) { $control.TabIndex = $tabIndex; $tabIndex++ }

Restore-Settings
Receive-LauncherEvent

# Typing another folder drops the plan, as BROWSE does.
$script:Choosing = $false
$txtPath.Add_TextChanged({ if (-not $script:Choosing) { Clear-Plan } })

# The check a required restart interrupted goes on once the window shows.
$window.Add_Shown({ if ($script:ResumeCheck) { $script:ResumeCheck = $false; Invoke-Safe { Check-Updates } } })

$window.Add_FormClosing({
    param($sender, $e)
    if ($script:Busy) {
        $script:Cancel = $true
        $e.Cancel = $true
        Set-Status 'Cancel requested; finishing the current safe operation...'
    }
})

[void]$window.ShowDialog()
$window.Dispose()
if ($null -ne $script:ExitCode) { exit $script:ExitCode }
