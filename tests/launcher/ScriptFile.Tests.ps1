# The launcher script is embedded and written out byte for byte, so its bytes
# are what Windows PowerShell 5.1 reads: without the byte-order mark it decodes
# the file in the ANSI code page and garbles the window's non-ASCII texts.

BeforeAll {
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    $launcher = [IO.Path]::Combine($repo, 'launcher', 'HollowmereLauncher.ps1')
    $bytes = [IO.File]::ReadAllBytes($launcher)
    $text = (New-Object System.Text.UTF8Encoding $false, $true).GetString($bytes, 3, $bytes.Length - 3)
}

Describe 'The launcher script file' {
    It 'starts with the UTF-8 byte-order mark' {
        $bytes.Length | Should -BeGreaterThan 3
        $bytes[0..2] | Should -Be @(0xEF, 0xBB, 0xBF)
    }

    It 'decodes as strict UTF-8 and keeps the window''s non-ASCII characters' {
        # $text was decoded with invalid bytes throwing; a file once saved as ANSI loses these.
        foreach ($c in [char]0x2726, [char]0x2022, [char]0x25B6) {
            $text.Contains([string]$c) | Should -BeTrue -Because "U+$(([int]$c).ToString('X4')) appears in the window texts"
        }
    }

    It 'ends every line with CRLF, the last one included' {
        $bad = New-Object System.Collections.Generic.List[string]
        $line = 1
        for ($i = 0; $i -lt $bytes.Length; $i++) {
            if ($bytes[$i] -eq 10) {
                if ($i -eq 0 -or $bytes[$i - 1] -ne 13) { $bad.Add("bare LF ending line $line") }
                $line++
            } elseif ($bytes[$i] -eq 13 -and ($i + 1 -ge $bytes.Length -or $bytes[$i + 1] -ne 10)) {
                $bad.Add("bare CR in line $line")
            }
        }
        $bad | Should -BeNullOrEmpty
        $bytes[-2..-1] | Should -Be @(13, 10)
    }

    It 'opens with two comment lines: name, version and platform, then the three promises' {
        $lines = $text -split "`r`n"
        $lines[0] | Should -Match '^# '
        $lines[0] | Should -Match 'Hollowmere Launcher 0\.1\b'
        $lines[0] | Should -Match 'Windows Forms'
        $lines[0] | Should -Match 'Windows PowerShell 5\.1'
        $lines[1] | Should -Match '^# '
        foreach ($promise in 'no background process', 'no in-game companion', 'no elevation requirement') {
            $lines[1] | Should -Match ([regex]::Escape($promise))
        }
    }

    It 'is kept out of line-end conversion by git' {
        $relative = 'launcher/HollowmereLauncher.ps1'
        $attributes = & git -C $repo check-attr text eol -- $relative
        $LASTEXITCODE | Should -Be 0
        # Either git treats it as binary (-text) or it checks it out with CRLF.
        $kept = ($attributes -contains "${relative}: text: unset") -or ($attributes -contains "${relative}: eol: crlf")
        $kept | Should -BeTrue -Because "git reports: $($attributes -join '; ')"
    }
}
