# ---------------------------------------------------------------------------
# Settings file (launcher/src/10-settings.ps1)
# ---------------------------------------------------------------------------

function Save-Settings {
    if (-not [IO.Directory]::Exists($script:ConfigDir)) {
        [void][IO.Directory]::CreateDirectory($script:ConfigDir)
    }
    # Written by hand: the two PowerShell editions lay out JSON differently,
    # the library is only trusted with escaping the path.
    $trimmed = ([string]$txtPath.Text).Trim()
    $gamePath = ConvertTo-Json -InputObject $trimmed -Compress
    $lanMode = if ($chkLan.Checked) { 'true' } else { 'false' }
    $saved = [DateTime]::UtcNow.ToString('o', [Globalization.CultureInfo]::InvariantCulture)
    $text = "{`r`n" +
        "    `"gamePath`":  $gamePath,`r`n" +
        "    `"lanMode`":  $lanMode,`r`n" +
        "    `"saved`":  `"$saved`"`r`n" +
        "}`r`n"
    Write-FileSwapped $script:SettingsFile $text
}

# Writes $text (UTF-8 with BOM) to $path + '.tmp', replacing an earlier one,
# then swaps it in for $path in one step.
function Write-FileSwapped([string]$path, [string]$text) {
    $temp = $path + '.tmp'
    [IO.File]::WriteAllText($temp, $text, (New-Object System.Text.UTF8Encoding $true))
    # Move-Item would put the file inside a folder standing in its place and call that success.
    if ([IO.File]::Exists($path)) {
        [IO.File]::Replace($temp, $path, [NullString]::Value)
    } else {
        [IO.File]::Move($temp, $path)
    }
}

function Restore-Settings {
    if (Test-Path -LiteralPath $script:SettingsFile -PathType Leaf) {
        try {
            # BOM decides the encoding; without one the ANSI code page (Encoding.Default on Windows).
            $text = [IO.File]::ReadAllText($script:SettingsFile, [Text.Encoding]::Default)
            if ([string]::IsNullOrWhiteSpace($text)) { throw 'The settings file is empty.' }
            $data = ConvertFrom-JsonObject $text
        } catch {
            Write-Log "settings not loaded: $(Format-Failure $_)"
            Set-Status 'Saved settings could not be loaded; select your game directory.'
            return
        }
        if ($null -ne $data) {
            $txtPath.Text = [string]$data.gamePath
            $chkLan.Checked = [bool]$data.lanMode
        }
        return
    }
    $here = $PSScriptRoot
    $places = @($here)
    $parent = Split-Path -Path $here -Parent
    if ($parent) { $places += [IO.Path]::Combine($parent, 'Vesk48') }
    foreach ($place in $places) {
        if ([IO.File]::Exists([IO.Path]::Combine($place, $script:ClientMarker))) {
            $txtPath.Text = $place
            return
        }
    }
    Suggest-InstallFolder
}

