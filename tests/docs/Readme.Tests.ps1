# The README against the code: the figures it quotes from the launcher's limits
# block and the publisher's constants, the publisher's exit codes and the
# members of its JSON documents, and the launcher's own sentences that it
# quotes to operators and players. A change to one without the other fails
# here. Needs SSL_CERT_FILE=<test CA>/trust.pem when pwsh starts
# (tests/servers/README.md) and a build (scripts/build).

BeforeDiscovery {
    # One figure the README quotes: every match of Pattern (with whitespace as
    # one space) must read, group by group, as Value says from the code ($l:
    # the launcher's script-wide values, $p: the publisher's constants).
    $Figures = @(
        @{ Name = 'files in one manifest'; Pattern = 'at most ([\d,]+) files'; Value = { N0 $l.MaxEntries } }
        @{ Name = 'size of one file'; Pattern = 'at most (\d+) GiB'; Value = { $l.MaxFileBytes / 1GB } }
        @{ Name = 'length of one path'; Pattern = 'at most (\d+) UTF-16 units'; Value = { $l.MaxPathLength } }
        @{ Name = 'manifest size'; Pattern = 'manifest of at most (\d+) MiB'; Value = { $l.ManifestMaxBytes / 1MB } }
        @{ Name = 'manifest size in bytes'; Pattern = 'over (\d+) MiB \(([\d,]+) bytes\)'; Value = { ($l.ManifestMaxBytes / 1MB), (N0 $l.ManifestMaxBytes) } }
        @{ Name = 'the manifest''s waits'; Pattern = '(\d+) seconds for the manifest''s response headers'; Value = { $l.ManifestSeconds } }
        @{ Name = 'the first request''s wait'; Pattern = '\((\d+) seconds for the first request'; Value = { $l.ManifestSeconds + $l.ProxyDetectSeconds } }
        @{ Name = 'a file''s waits'; Pattern = '(\d+) seconds for a file''s response headers'; Value = { $l.StallSeconds } }
        @{ Name = 'a mirror''s stall'; Pattern = 'no data for (\d+) seconds'; Value = { $l.StallSeconds } }
        @{ Name = 'downloads in flight'; Pattern = '\b(\d+) to (\d+) (?:files download )?at once'; Value = { $l.MinInFlight, $l.MaxInFlight } }
        @{ Name = 'free space to spare'; Pattern = 'plus (\d+) MB to spare'; Value = { $l.FreeSpaceMargin / 1MB } }
        @{ Name = 'backup batches kept'; Pattern = 'keeps the (\d+) newest of these folders'; Value = { $l.BackupsKept } }
        @{ Name = 'status line changes'; Pattern = 'at most (\d+) times a second'; Value = { 1000 / $l.StatusMilliseconds } }
        @{ Name = 'time left shown after'; Pattern = 'receiving for (\d+) seconds'; Value = { $l.SteadySeconds } }
        @{ Name = 'log size'; Pattern = 'At (\d+) MiB the older lines move'; Value = { $l.LogLimit / 1MB } }
        @{ Name = 'signature size'; Pattern = 'signature is larger than (\d+) bytes'; Value = { $l.SignatureMaxBytes } }
        @{ Name = 'the publisher''s files in one manifest'; Pattern = 'at most ([\d,]+) files'; Value = { N0 $p.kMaxFiles } }
        @{ Name = 'releases kept by a prune'; Pattern = 'kept manifests of the (\d+) newest releases'; Value = { $p.kDefaultKeptManifests } }
        @{ Name = 'problem lines'; Pattern = 'At most (\d+) such lines'; Value = { $p.kDefaultMaxProblems } }
        @{ Name = 'verify --url in flight'; Pattern = '`--jobs N` in flight, default (\d+)'; Value = { $p.kDefaultRemoteJobs } }
        @{ Name = 'certificate warning'; Pattern = 'certificate ends within (\d+) days'; Value = { $p.kCertificateWarningDays } }
        @{ Name = 'expiry warning'; Pattern = '`warning:` (?:within|from) (\d+) days'; Value = { $p.kExpiryWarningDays } }
        @{ Name = 'expiry days'; Pattern = '`--expires-in DAYS` \(on `build` or `rollback`, (\d+) to (\d+)\)'; Value = { 1, $p.kMaxExpiresDays } }
        @{ Name = 'signing keys'; Pattern = 'RSA-(\d+)'; Value = { $p.kSigningKeyBits } }
    )
}

BeforeAll {
    $repo = [IO.Path]::GetFullPath([IO.Path]::Combine($PSScriptRoot, '..', '..'))
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'launcher', 'bench', 'LauncherBench.psm1')) -Force
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'servers', 'Servers.psm1')) -Force
    Import-Module ([IO.Path]::Combine($repo, 'tests', 'e2e', 'publish', 'PublishTool.psm1')) -Force

    $readme = [IO.File]::ReadAllText([IO.Path]::Combine($repo, 'README.md'))
    # Lines wrap anywhere in prose: a phrase is looked for with one space for any run of white space.
    $prose = [regex]::Replace($readme, '\s+', ' ')
    function N0([long]$n) { $n.ToString('N0', [Globalization.CultureInfo]::InvariantCulture) }

    # The launcher's values as the script sets them when it runs.
    $l = (Invoke-Launcher).Variables
    # The publisher's named whole numbers (publisher/src/*.hpp).
    # The codes of refusals and problems the README lists, in its order.
    $codeLines = @($readme.Substring($readme.IndexOf('| Code | What is wrong |')) -split '\r?\n' | Select-Object -Skip 2)
    $readmeCodes = @(foreach ($line in $codeLines) {
            if ($line -notmatch '^\s*\| `([a-z0-9-]+)` \|') { break }
            $Matches[1]
        })
    $p = @{}
    foreach ($header in [IO.Directory]::GetFiles([IO.Path]::Combine($repo, 'publisher', 'src'), '*.hpp')) {
        foreach ($m in [regex]::Matches([IO.File]::ReadAllText($header), '(?m)constexpr [\w:]+ (k\w+) = (\d+)(?:U?L{0,2})?;')) {
            $p[$m.Groups[1].Value] = [long]$m.Groups[2].Value
        }
    }
}

Describe 'The README''s figures: <Name>' -ForEach $Figures {
    It 'reads as the code sets it wherever it is quoted' {
        $found = [regex]::Matches($prose, $Pattern)
        $found.Count | Should -BeGreaterThan 0 -Because "the README quotes it as /$Pattern/ (reworded? update this table)"
        $expected = @(& $Value | ForEach-Object { "$_" })
        foreach ($m in $found) {
            $quoted = @(for ($g = 1; $g -lt $m.Groups.Count; $g++) { $m.Groups[$g].Value })
            $quoted | Should -Be $expected -Because "the README says '$($m.Value)'"
        }
    }
}

Describe 'The README''s exit codes' {
    It 'are those of publisher/src/exit_code.hpp, each once, in order' {
        $header = [IO.File]::ReadAllText([IO.Path]::Combine($repo, 'publisher', 'src', 'exit_code.hpp'))
        $codes = @([regex]::Matches($header, '(?m)^\s*kExit\w+ = (\d+),') | ForEach-Object { $_.Groups[1].Value })
        $codes.Count | Should -BeGreaterThan 1
        # The rows below the table's header and its rule, up to the first line that is no row.
        $lines = @($readme.Substring($readme.IndexOf('| Code | Meaning |')) -split '\r?\n' | Select-Object -Skip 2)
        $documented = foreach ($line in $lines) {
            if ($line -notmatch '^\s*\| (\d+) \|') { break }
            $Matches[1]
        }
        @($documented) | Should -Be $codes
    }
}

Describe 'The README''s problem codes' {
    It 'are those of publisher/src/problem_code.hpp, each once, in order' {
        $header = [IO.File]::ReadAllText([IO.Path]::Combine($repo, 'publisher', 'src', 'problem_code.hpp'))
        $codes = @([regex]::Matches($header, '\{ProblemCode::\w+, "([a-z0-9-]+)"') | ForEach-Object { $_.Groups[1].Value })
        $codes.Count | Should -BeGreaterThan 1
        $readmeCodes | Should -Be $codes
    }
}

Describe 'The README''s JSON members' {
    BeforeAll {
        $work = [IO.Path]::Combine([IO.Path]::GetTempPath(), 'hm-readme-' + [Guid]::NewGuid().ToString('N'))
        $game = [IO.Path]::Combine($work, 'game')
        $store = [IO.Path]::Combine($work, 'store')
        Write-GameFiles -Root $game -Files ([ordered]@{ 'bin64/vesk.bin' = [byte[]]@(1, 2, 3); 'data/a.pak' = [byte[]]@(4) })
        $trust = Initialize-TestCa

        # The README's member table: for each command, its members in order,
        # and for a member that is an object or a list of objects, its own.
        function Get-MemberTable {
            $rows = @{}
            foreach ($m in [regex]::Matches($readme, '(?m)^\s*\| `([a-z -]+)` \| (`command`.*) \|\s*$')) {
                $rows[$m.Groups[1].Value] = Read-Members $m.Groups[2].Value
            }
            # `problems` is told once, below the table, for every command that has it.
            $problems = [regex]::Match($prose, '`problems` is (`total`.*?`groups_left_out`)\.')
            $problems.Success | Should -BeTrue -Because 'the README says what `problems` holds'
            foreach ($row in $rows.Values) {
                if ($row.Contains('problems')) { $row['problems'] = Read-Members $problems.Groups[1].Value }
            }
            $rows
        }
        # `name` (what it holds, maybe with `inner` names), ... at one level of parentheses.
        function Read-Members([string]$text) {
            $members = [ordered]@{}
            $depth = 0
            $name = $null
            $inner = ''
            foreach ($piece in [regex]::Matches($text, '`[^`]*`|\(|\)|[^`()]+')) {
                $t = $piece.Value
                if ($t -eq '(') { $depth++; if ($depth -gt 1) { $inner += $t }; continue }
                if ($t -eq ')') {
                    $depth--
                    if ($depth -gt 0) { $inner += $t } elseif ($null -ne $name) { $members[$name] = Read-Members $inner; $inner = '' }
                    continue
                }
                if ($depth -gt 0) { $inner += $t; continue }
                if ($t -match '^`([a-z_]+)`$') { $name = $Matches[1]; $members[$name] = $null }
            }
            $members
        }
        function Invoke-Json {
            $r = Invoke-Publisher @args
            $r.StdErr | Should -BeNullOrEmpty
            $r.StdOut | ConvertFrom-Json -AsHashtable
        }
        # The document's members against the README's, one level down where the
        # document has an object (or a list of them) there.
        function Assert-Members($doc, $documented, [string]$where) {
            @($doc.Keys) | Should -Be @($documented.Keys) -Because "the README's table names these members of $where"
            foreach ($key in $documented.Keys) {
                $inner = $documented[$key]
                if ($null -eq $inner -or $inner.Count -eq 0) { continue }
                $value = $doc[$key]
                if ($value -is [Collections.IList] -and $value.Count -gt 0) { $value = $value[0] }
                if ($value -is [Collections.IDictionary]) { Assert-Members $value $inner "$where.$key" }
            }
        }
        $table = Get-MemberTable
        # A refused build first (a path no launcher takes), then the real one.
        $bad = [IO.Path]::Combine($work, 'bad')
        Write-GameFiles -Root $bad -Files ([ordered]@{ 'bin64/vesk.bin' = [byte[]]@(1); 'a:b.pak' = [byte[]]@(2) })
        $refused = Invoke-Json build --json --version 1 $bad ([IO.Path]::Combine($work, 'bad-store'))
        # A store with a blob gone, for a document with problems.
        $broken = [IO.Path]::Combine($work, 'broken-store')
        [void](Invoke-Publisher build --version 1 $game $broken)
        Remove-Item -LiteralPath ([IO.Directory]::GetFiles([IO.Path]::Combine($broken, 'launcher', 'files'))[0])
        $built = Invoke-Json build --json --version 1 $game $store
        [void](Invoke-Publisher build --version 2 $game $store)
        $nginx = Start-NginxPatchServer -Root $store
    }

    AfterAll {
        Stop-AllTestServers
        Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
    }

    It '<Row> names the members the publisher writes, in order' -ForEach @(
        @{ Row = 'build'; Doc = { $built } }
        @{ Row = 'build'; Doc = { $refused }; Case = 'refused' }
        @{ Row = 'verify'; Doc = { Invoke-Json verify --json --prune --dry-run $store } }
        @{ Row = 'verify'; Doc = { Invoke-Json verify --json $broken }; Case = 'problems' }
        @{ Row = 'verify --url'; Doc = { Invoke-Json verify --json --url $nginx.BaseUri --cacert $trust $store } }
        @{ Row = 'rollback --list'; Doc = { Invoke-Json rollback --list --json $store } }
    ) {
        $table.Contains($Row) | Should -BeTrue -Because "the README has a row for $Row"
        $doc = & $Doc
        $doc.exit_code | Should -Be ($(switch ($Case) { 'refused' { 1 } 'problems' { 4 } default { 0 } }))
        Assert-Members $doc $table[$Row] $Row
        # Every code a document gives is one the README explains.
        $codes = @(@($doc['refusals']) + @($doc['problems'].groups) | Where-Object { $_ } | ForEach-Object { $_['code'] })
        if ($Case) { $codes.Count | Should -BeGreaterThan 0 -Because "the $Case document has refusals or problems" }
        foreach ($code in $codes) { $readmeCodes | Should -Contain $code }
    }
}

Describe 'The launcher''s sentences the README quotes' {
    BeforeAll {
        # The script's texts as it holds them (quotes unescaped; "$x" left as written).
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseFile((Get-LauncherPath), [ref]$tokens, [ref]$errors)
        $texts = ($ast.FindAll({
            param($node)
            $node -is [System.Management.Automation.Language.StringConstantExpressionAst] -or
                $node -is [System.Management.Automation.Language.ExpandableStringExpressionAst]
        }, $true) | ForEach-Object { $_.Value }) -join "`n"
        # The README's figures, versions, sizes, paths, a drive and "N", "M", "DATE",
        # "..." stand for what the launcher fills in: the pieces between them
        # are its text. A sentence may be built from clauses in several places
        # of the script: each clause (up to a ; : or , and a space) is looked for.
        function Get-Pieces([string]$quote) {
            @([regex]::Split($quote, '\b(?:N|M|DATE)\b|\.\.\.|\b[A-Z]:\\[^\s?;,]*|\d+(?:[.,]\d+)*(?: [KMG]B)?|\b[A-Z]:(?=\.)|[;:,] ') | Where-Object { $_.Trim().Length -ge 4 })
        }
        function Get-Section([string]$from, [string]$to) {
            $start = $prose.IndexOf($from)
            $start | Should -BeGreaterOrEqual 0 -Because "the README has '$from'"
            $end = $prose.IndexOf($to, $start + $from.Length)
            if ($end -lt 0) { $end = $prose.Length }
            $prose.Substring($start, $end - $start)
        }
        # Whole sentences (from a capital or a figure to a full stop) are the
        # launcher's own; a fragment may be the system's text and is not looked for.
        $quotes = @(
            [regex]::Matches((Get-Section '### What the player sees' '### '), '`([A-Z0-9][^`]* [^`]*\.)`') | ForEach-Object { $_.Groups[1].Value }
            # The first column of the players' table of errors.
            $table = $readme.Substring($readme.IndexOf('| The message mentions |'))
            foreach ($line in ($table -split '\r?\n' | Select-Object -Skip 2)) {
                if (-not $line.StartsWith('|')) { break }
                [regex]::Matches($line.Split('|')[1], '"([A-Z0-9][^"]* [^"]*\.)"') | ForEach-Object { $_.Groups[1].Value }
            }
        )
    }

    It 'are there to check' {
        $quotes.Count | Should -BeGreaterThan 5
    }

    It 'each quoted sentence is the script''s' {
        $missing = foreach ($quote in $quotes) {
            foreach ($piece in Get-Pieces $quote) { if (-not $texts.Contains($piece)) { "'$piece' (of: $quote)" } }
        }
        $missing | Should -BeNullOrEmpty
    }
}
