# The launcher script is embedded and written out byte for byte, so its bytes
# are what Windows PowerShell 5.1 reads: without the byte-order mark it decodes
# the file in the ANSI code page and garbles the window's non-ASCII texts. The
# build joins it from launcher/src, whose parts are plain UTF-8 with LF.

BeforeAll {
    Import-Module ([IO.Path]::Combine($PSScriptRoot, 'bench', 'LauncherBench.psm1')) -Force
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    $launcher = Get-LauncherPath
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

    It 'is joined from parts that git keeps as plain UTF-8 with LF' {
        $parts = @([IO.Directory]::GetFiles([IO.Path]::Combine($repo, 'launcher', 'src'), '*.ps1'))
        $parts.Count | Should -BeGreaterThan 1
        foreach ($part in $parts) {
            $relative = 'launcher/src/' + [IO.Path]::GetFileName($part)
            $attributes = & git -C $repo check-attr eol -- $relative
            $attributes | Should -Be "${relative}: eol: lf"
            $partBytes = [IO.File]::ReadAllBytes($part)
            ($partBytes.Length -ge 3 -and $partBytes[0] -eq 0xEF -and $partBytes[1] -eq 0xBB) | Should -BeFalse -Because "$relative carries no byte-order mark"
            [Array]::IndexOf($partBytes, [byte]13) | Should -Be -1 -Because "$relative has LF line ends"
        }
    }
}
