# HTTPS servers for the launcher's tests (pwsh 7 on Linux).
#
#   Initialize-TestCa                      -> path of the trust file (CA alone)
#   Start-NginxPatchServer -Root DIR [-Conf FILE] -> nginx with deploy/nginx.conf (or FILE)
#   Start-DebianSiteServer -Root DIR       -> nginx as Debian's package runs it, with
#                                             deploy/debian/hollowmere-site.conf installed
#   Start-ProgrammableServer -Routes R     -> patchserver.py, misbehaving on demand
#   Start-ConnectProxy [-RequireSignIn]    -> connectproxy.py, an HTTP proxy tunnelling CONNECT
#   Start-LineRelay -TargetPort P -DelayMs D [-RateMbit R] -> linerelay.py, a player's line in front of a server
#   Start-S3Server -Bucket NAME            -> s3rver (npm), S3's API over plain HTTP; Get-S3ServerEvent
#   Stop-NginxPatchServer / Stop-ProgrammableServer / Stop-AllTestServers
#
# Servers listen on 127.0.0.1 only; their certificate is for localhost and
# 127.0.0.1, issued by a throwaway CA in $env:HOLLOWMERE_TEST_CA (default
# /tmp/hollowmere-test-ca). .NET reads SSL_CERT_FILE once, when the process
# starts, so pwsh must be started with SSL_CERT_FILE=<that folder>/trust.pem.

Set-StrictMode -Version 3.0

$script:Here = $PSScriptRoot
$script:Python = if (Test-Path -LiteralPath /usr/bin/python3) { '/usr/bin/python3' } else { (Get-Command python3 -CommandType Application -ErrorAction Stop | Select-Object -First 1).Source }
$script:Running = [System.Collections.Generic.List[object]]::new()
$script:CaReady = $null

function Get-TestCaDirectory {
    if ($env:HOLLOWMERE_TEST_CA) { $env:HOLLOWMERE_TEST_CA } else { '/tmp/hollowmere-test-ca' }
}

function Get-StartupEnvironmentValue([string]$Name) {
    # .NET keeps its own copy of the environment; what TLS trust reads is the
    # native environment this process started with.
    try {
        $raw = [IO.File]::ReadAllText("/proc/$PID/environ")
        foreach ($pair in $raw.Split([char]0)) {
            if ($pair.StartsWith("$Name=", [StringComparison]::Ordinal)) { return $pair.Substring($Name.Length + 1) }
        }
        return $null
    } catch {
        return [Environment]::GetEnvironmentVariable($Name)
    }
}

function Resolve-RealPath([string]$Path) {
    $full = [IO.Path]::GetFullPath($Path)
    $target = [IO.File]::ResolveLinkTarget($full, $true)
    if ($target) { $target.FullName } else { $full }
}

function Initialize-TestCa {
    <#
    .SYNOPSIS
    Makes sure the test CA and server certificate exist and that this process
    trusts the CA; returns the trust file's path.
    #>
    [CmdletBinding()]
    [OutputType([string])]
    param()
    $dir = Get-TestCaDirectory
    $trust = Join-Path $dir 'trust.pem'
    # Checking the certificates costs several openssl runs: once per session
    # is enough unless a file has gone missing since.
    $files = 'trust.pem', 'server.pem', 'server.key' | ForEach-Object { Join-Path $dir $_ }
    if ($script:CaReady -ne $dir -or @($files | Where-Object { -not (Test-Path -LiteralPath $_) }).Count) {
        $out = & bash (Join-Path $script:Here 'make-ca.sh') $dir 2>&1
        if ($LASTEXITCODE -ne 0) { throw "make-ca.sh $dir failed: $($out -join "`n")" }
        $script:CaReady = $dir
    }
    $current = Get-StartupEnvironmentValue 'SSL_CERT_FILE'
    if (-not $current -or (Resolve-RealPath $current) -ne (Resolve-RealPath $trust)) {
        throw ("This process does not trust the test CA: SSL_CERT_FILE is '$current' but must be '$trust'. " +
            ".NET reads it only at process start, so start pwsh as: " +
            "bash tests/servers/make-ca.sh $dir && SSL_CERT_FILE=$trust pwsh ... " +
            "(set HOLLOWMERE_TEST_CA to use another folder).")
    }
    $trust
}

function New-WorkDirectory([string]$Prefix) {
    $dir = Join-Path ([IO.Path]::GetTempPath()) ($Prefix + [Guid]::NewGuid().ToString('N').Substring(0, 12))
    [void][IO.Directory]::CreateDirectory($dir)
    $dir
}

function Start-ServerProcess {
    # Starts a Python server and waits for its ready file; returns the process
    # and the ready file's contents.
    param([string]$Script, [string[]]$Arguments, [string]$Work, [string]$What)
    $ready = Join-Path $Work 'ready.json'
    $stderr = Join-Path $Work 'server.err'
    $psi = [Diagnostics.ProcessStartInfo]::new($script:Python)
    foreach ($a in @((Join-Path $script:Here $Script)) + $Arguments + @('--ready-file', $ready, '--stderr', $stderr)) {
        $psi.ArgumentList.Add($a)
    }
    $psi.UseShellExecute = $false
    $proc = [Diagnostics.Process]::Start($psi)
    $deadline = [DateTime]::UtcNow.AddSeconds(20)
    while (-not (Test-Path -LiteralPath $ready)) {
        if ($proc.HasExited -or [DateTime]::UtcNow -gt $deadline) {
            Stop-ServerProcess $proc
            $text = if (Test-Path -LiteralPath $stderr) { Get-Content -Raw -LiteralPath $stderr } else { '' }
            Remove-Item -LiteralPath $Work -Recurse -Force -ErrorAction SilentlyContinue
            throw "$What did not start: $text"
        }
        Start-Sleep -Milliseconds 20
    }
    [pscustomobject]@{ Process = $proc; Ready = (Get-Content -Raw -LiteralPath $ready | ConvertFrom-Json) }
}

function Stop-ServerProcess {
    # SIGTERM first (the nginx runner then stops nginx and its workers), then
    # SIGKILL to the whole process tree.
    param([Diagnostics.Process]$Process, [int]$GraceMs = 10000)
    if (-not $Process) { return }
    if (-not $Process.HasExited) {
        & kill -TERM $Process.Id 2>$null
        if (-not $Process.WaitForExit($GraceMs)) {
            try { $Process.Kill($true) } catch { }
            [void]$Process.WaitForExit(5000)
        }
    }
    $Process.Dispose()
}

function Test-ProcessAlive([int]$Id) {
    # A zombie has no /proc/<id>/exe target but still shows in /proc.
    if (-not (Test-Path -LiteralPath "/proc/$Id")) { return $false }
    try { (Get-Content -Raw -LiteralPath "/proc/$Id/stat") -notmatch '^\d+ \(.*\) Z ' } catch { $false }
}

function Stop-TestServerObject($Server) {
    if ($Server.Stopped) { return }
    Stop-ServerProcess $Server.Process
    if ($Server.PSObject.Properties['NginxPid'] -and (Test-ProcessAlive $Server.NginxPid)) {
        # The runner never got to stop nginx: kill its process group.
        & bash -c 'kill -KILL -- "-$1"' kill $Server.NginxPid 2>$null
    }
    $Server.Stopped = $true
    [void]$script:Running.Remove($Server)
    Remove-Item -LiteralPath $Server.Work -Recurse -Force -ErrorAction SilentlyContinue
}

function Start-NginxRunner {
    # Both nginx runners take the same arguments: the folder to serve, the
    # test CA and their work folder. Returns Root (full path), Work, Process
    # and Ready.
    param([string]$Root, [string]$Script, [string]$Prefix, [string]$What, [string[]]$Extra = @())
    [void](Initialize-TestCa)
    $rootFull = [IO.Path]::GetFullPath($Root)
    if (-not [IO.Directory]::Exists($rootFull)) { throw "Root folder does not exist: $rootFull" }
    $work = New-WorkDirectory $Prefix
    $arguments = @('--root', $rootFull, '--ca-dir', (Get-TestCaDirectory), '--work', $work) + $Extra
    $started = Start-ServerProcess -Script $Script -Work $work -What $What -Arguments $arguments
    [pscustomobject]@{ Root = $rootFull; Work = $work; Process = $started.Process; Ready = $started.Ready }
}

function Start-NginxPatchServer {
    <#
    .SYNOPSIS
    Serves DIR (the publishing tool's output: launcher/manifest.json,
    launcher/files/<sha256>.bin) with nginx and deploy/nginx.conf on 127.0.0.1.
    -Conf names another configuration with the same "# test: NAME" lines.
    .OUTPUTS
    Port, BaseUri (https://localhost:PORT), Root, Work, AccessLog, ErrorLog,
    NginxPid, Url(path), Stop().
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory)][string]$Root, [string]$Conf)
    $extra = @(if ($Conf) { '--conf', [IO.Path]::GetFullPath($Conf) })
    $started = Start-NginxRunner -Root $Root -Script 'nginxserver.py' -Prefix 'hm-nginx-' -What 'nginx' -Extra $extra
    $rootFull = $started.Root
    $work = $started.Work
    $server = [pscustomobject]@{
        Kind      = 'nginx'
        Port      = [int]$started.Ready.port
        BaseUri   = "https://localhost:$($started.Ready.port)"
        Root      = $rootFull
        Work      = $work
        AccessLog = Join-Path $work 'access.log'
        ErrorLog  = Join-Path $work 'error.log'
        NginxPid  = [int]$started.Ready.nginxPid
        Process   = $started.Process
        Stopped   = $false
    }
    Add-ServerMethods $server
    $script:Running.Add($server)
    $server
}

function Start-RevalidatingCache {
    <#
    .SYNOPSIS
    A shared cache (nginx with tests/servers/revalidating-cache.conf) in front
    of ORIGIN (a server from Start-NginxPatchServer): it stores what the
    origin answers and, once a stored copy is a second old, revalidates it
    with the validators it holds, serving its copy on 304.
    .OUTPUTS
    Port, BaseUri (https://localhost:PORT), Work, AccessLog, ErrorLog,
    NginxPid, Url(path), Stop().
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory)]$Origin)
    [void](Initialize-TestCa)
    $work = New-WorkDirectory 'hm-cache-'
    $started = Start-ServerProcess -Script 'nginxserver.py' -Work $work -What 'nginx (revalidating cache)' -Arguments @(
        '--root', $Origin.Root, '--ca-dir', (Get-TestCaDirectory), '--work', $work,
        '--conf', (Join-Path $script:Here 'revalidating-cache.conf'), '--upstream', "https://127.0.0.1:$($Origin.Port)")
    $server = [pscustomobject]@{
        Kind      = 'nginx-cache'
        Port      = [int]$started.Ready.port
        BaseUri   = "https://localhost:$($started.Ready.port)"
        Work      = $work
        AccessLog = Join-Path $work 'access.log'
        ErrorLog  = Join-Path $work 'error.log'
        NginxPid  = [int]$started.Ready.nginxPid
        Process   = $started.Process
        Stopped   = $false
    }
    Add-ServerMethods $server
    $script:Running.Add($server)
    $server
}

function Start-DebianSiteServer {
    <#
    .SYNOPSIS
    Serves DIR with a copy of Debian's stock nginx configuration into which
    deploy/debian/install-site installed the site (debiansite.py), on two
    loopback ports standing for 80 and 443.
    .OUTPUTS
    HttpPort, HttpsPort, BaseUri (https://localhost:PORT), HttpUri
    (http://127.0.0.1:PORT), Work, Bin (nginx and systemctl for this
    instance), Webroot (the ACME webroot), Live (the certificate's folder),
    AccessLog, ErrorLog, NginxPid, Url(path), Stop().
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory)][string]$Root)
    $started = Start-NginxRunner -Root $Root -Script 'debiansite.py' -Prefix 'hm-debian-' -What 'nginx (Debian site)'
    $rootFull = $started.Root
    $work = $started.Work
    $log = Join-Path $work 'var/log/nginx'
    $server = [pscustomobject]@{
        Kind      = 'nginx-debian'
        HttpPort  = [int]$started.Ready.http
        HttpsPort = [int]$started.Ready.https
        Port      = [int]$started.Ready.https
        BaseUri   = "https://localhost:$($started.Ready.https)"
        HttpUri   = "http://127.0.0.1:$($started.Ready.http)"
        Root      = $rootFull
        Work      = $work
        Bin       = [string]$started.Ready.bin
        Webroot   = Join-Path $work 'var/www/html'
        Live      = Join-Path $work 'etc/letsencrypt/live/patch.example.net'
        AccessLog = Join-Path $log 'hollowmere-access.log'
        ErrorLog  = Join-Path $log 'error.log'
        NginxPid  = [int]$started.Ready.nginxPid
        Process   = $started.Process
        Stopped   = $false
    }
    Add-ServerMethods $server
    $script:Running.Add($server)
    $server
}

function Start-S3Server {
    <#
    .SYNOPSIS
    An S3-compatible server on 127.0.0.1 (s3rver from npm, run by
    s3/s3server.js; scripts/setup-test installs it) holding one empty bucket.
    Any access key is taken; requests without one may read.
    .OUTPUTS
    Port, Endpoint (http://127.0.0.1:PORT), Bucket, Directory (where it keeps
    the objects), Events (its log of stored and deleted objects, in order:
    read it with Get-S3ServerEvent), Work, Stop().
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory)][string]$Bucket)
    $runner = [IO.Path]::Combine($script:Here, 's3', 's3server.js')
    if (-not (Test-Path -LiteralPath ([IO.Path]::Combine($script:Here, 's3', 'node_modules', 's3rver')))) {
        throw 's3rver is not installed; run scripts/setup-test.'
    }
    $work = New-WorkDirectory 'hm-s3-'
    $ready = Join-Path $work 'ready.json'
    $events = Join-Path $work 'events.jsonl'
    $directory = Join-Path $work 'objects'
    $stderr = Join-Path $work 'server.err'
    $psi = [Diagnostics.ProcessStartInfo]::new('node')
    foreach ($a in @($runner, '--directory', $directory, '--bucket', $Bucket, '--events', $events, '--ready-file', $ready)) {
        $psi.ArgumentList.Add($a)
    }
    $psi.UseShellExecute = $false
    $psi.RedirectStandardError = $true
    $proc = [Diagnostics.Process]::Start($psi)
    $err = $proc.StandardError.ReadToEndAsync()
    $deadline = [DateTime]::UtcNow.AddSeconds(20)
    while (-not (Test-Path -LiteralPath $ready)) {
        if ($proc.HasExited -or [DateTime]::UtcNow -gt $deadline) {
            Stop-ServerProcess $proc
            Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
            throw "s3rver did not start: $(if ($err.IsCompleted) { $err.Result })"
        }
        Start-Sleep -Milliseconds 20
    }
    $info = Get-Content -Raw -LiteralPath $ready | ConvertFrom-Json
    $server = [pscustomobject]@{
        Kind      = 's3'
        Port      = [int]$info.port
        Endpoint  = "http://127.0.0.1:$($info.port)"
        BaseUri   = "http://127.0.0.1:$($info.port)"
        Bucket    = $Bucket
        Directory = $directory
        Events    = $events
        Work      = $work
        Process   = $proc
        Stopped   = $false
    }
    Add-ServerMethods $server
    $script:Running.Add($server)
    $server
}

function Get-S3ServerEvent {
    <#
    .SYNOPSIS
    What the S3 server stored and deleted so far, in its order: Event
    (ObjectCreated:Put, ObjectRemoved:Delete, ...) and Key.
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory, ValueFromPipeline)]$Server)
    process {
        foreach ($line in [IO.File]::ReadAllLines($Server.Events)) {
            if ($line) { $e = $line | ConvertFrom-Json; [pscustomobject]@{ Event = $e.event; Key = $e.key } }
        }
    }
}

function ConvertTo-RouteTable($Routes) {
    # Accepts @{ '/path' = @{...} } or @( @{ Path = '/path'; ... } ); byte[]
    # bodies travel as base64.
    $pairs = [Collections.Generic.List[object[]]]::new()
    if ($Routes -is [Collections.IDictionary]) {
        foreach ($k in $Routes.Keys) { $pairs.Add(@([string]$k, (ConvertTo-PlainHashtable $Routes[$k]))) }
    } else {
        foreach ($r in @($Routes)) {
            $h = ConvertTo-PlainHashtable $r
            if (-not $h.ContainsKey('Path')) { throw "A route in an array needs a Path: $($h | ConvertTo-Json -Compress)" }
            $pairs.Add(@([string]$h['Path'], $h))
        }
    }
    $table = [ordered]@{}
    foreach ($pair in $pairs) {
        $route = $pair[1]
        $route.Remove('Path')
        if ($route.ContainsKey('Body') -and $route['Body'] -is [byte[]]) {
            $route['BodyBase64'] = [Convert]::ToBase64String($route['Body'])
            $route.Remove('Body')
        }
        $table[$pair[0]] = $route
    }
    $table
}

function ConvertTo-PlainHashtable($Value) {
    if ($Value -is [Collections.IDictionary]) {
        $h = @{}
        foreach ($k in $Value.Keys) { $h[[string]$k] = $Value[$k] }
        return $h
    }
    if ($Value -is [pscustomobject]) {
        $h = @{}
        foreach ($p in $Value.PSObject.Properties) { $h[$p.Name] = $p.Value }
        return $h
    }
    throw "A route must be a hashtable or an object, not $($Value.GetType().FullName)"
}

function Write-RoutesFile([string]$Path, $Routes) {
    # Replaced in one rename: the server reads the file on every request.
    $json = ConvertTo-RouteTable $Routes | ConvertTo-Json -Depth 10
    $tmp = "$Path.$([Guid]::NewGuid().ToString('N')).tmp"
    [IO.File]::WriteAllText($tmp, $json, [Text.UTF8Encoding]::new($false))
    [IO.File]::Move($tmp, $Path, $true)
}

function Start-ProgrammableServer {
    <#
    .SYNOPSIS
    Starts patchserver.py with the given routes (see its help for the route
    members: Status, Redirect, Body, BodyFile, Zeros, Endless, ContentType,
    ContentLength, FlipByte, StallAfter, StallSeconds, Trickle, CloseAfter,
    HeaderDelayMs, Headers).
    -Certificate expired, untrusted or expiring serves a certificate for
    localhost that is out of date (January 2020, from the test CA),
    self-signed, or from the test CA but ending within 5 days.
    -NoHandshake accepts connections and never answers, not even the TLS
    handshake (Requests() then stays empty; Connections() counts them).
    .OUTPUTS
    Port, BaseUri (https://localhost:PORT), Work, Url(path), Requests(),
    Connections(), SetRoutes(routes), Stop().
    #>
    [CmdletBinding()]
    param(
        [Parameter(Mandatory)]$Routes,
        [ValidateSet('1.1', '1.2', '1.3')][string]$MinTls = '1.2',
        [ValidateSet('1.2', '1.3')][string]$MaxTls = '1.3',
        [ValidateSet('server', 'expired', 'untrusted', 'expiring')][string]$Certificate = 'server',
        [switch]$NoHandshake
    )
    [void](Initialize-TestCa)
    $ca = Get-TestCaDirectory
    $work = New-WorkDirectory 'hm-patchsrv-'
    $routesFile = Join-Path $work 'routes.json'
    $log = Join-Path $work 'requests.jsonl'
    try { Write-RoutesFile $routesFile $Routes } catch { Remove-Item -LiteralPath $work -Recurse -Force; throw }
    $arguments = @('--cert', (Join-Path $ca "$Certificate.pem"), '--key', (Join-Path $ca "$Certificate.key"),
        '--routes', $routesFile, '--log', $log, '--min-tls', $MinTls, '--max-tls', $MaxTls)
    if ($NoHandshake) { $arguments += '--no-handshake' }
    $started = Start-ServerProcess -Script 'patchserver.py' -Work $work -What 'patchserver.py' -Arguments $arguments
    $server = [pscustomobject]@{
        Kind       = 'programmable'
        Port       = [int]$started.Ready.port
        BaseUri    = "https://localhost:$($started.Ready.port)"
        Work       = $work
        RoutesFile = $routesFile
        Log        = $log
        Process    = $started.Process
        Stopped    = $false
    }
    Add-ServerMethods $server
    $server | Add-Member -MemberType ScriptMethod -Name Requests -Value { Get-ProgrammableServerRequest -Server $this }
    $server | Add-Member -MemberType ScriptMethod -Name SetRoutes -Value { param($Routes) Write-RoutesFile $this.RoutesFile $Routes }
    $server | Add-Member -MemberType ScriptMethod -Name Connections -Value {
        if (-not (Test-Path -LiteralPath $this.Log)) { return 0 }
        $fs = [IO.FileStream]::new($this.Log, 'Open', 'Read', 'ReadWrite')
        try { $text = [IO.StreamReader]::new($fs).ReadToEnd() } finally { $fs.Dispose() }
        ([regex]::Matches($text, '"event": "connection"')).Count
    }
    $script:Running.Add($server)
    $server
}

function Start-ConnectProxy {
    <#
    .SYNOPSIS
    Starts connectproxy.py: an HTTP proxy on 127.0.0.1 that tunnels CONNECT
    to loopback targets, or with -RequireSignIn answers every CONNECT with 407.
    .OUTPUTS
    Port, Uri (http://127.0.0.1:PORT), Work, Tunnels(), Stop().
    #>
    [CmdletBinding()]
    param([switch]$RequireSignIn)
    $work = New-WorkDirectory 'hm-proxy-'
    $log = Join-Path $work 'tunnels.jsonl'
    $arguments = @('--log', $log)
    if ($RequireSignIn) { $arguments += '--require-sign-in' }
    $started = Start-ServerProcess -Script 'connectproxy.py' -Work $work -What 'connectproxy.py' -Arguments $arguments
    $proxy = [pscustomobject]@{
        Kind    = 'proxy'
        Port    = [int]$started.Ready.port
        Uri     = "http://127.0.0.1:$($started.Ready.port)"
        Work    = $work
        Log     = $log
        Process = $started.Process
        Stopped = $false
    }
    $proxy | Add-Member -MemberType ScriptMethod -Name Stop -Value { Stop-TestServerObject $this }
    $proxy | Add-Member -MemberType ScriptMethod -Name Tunnels -Value { Get-ProxyTunnel -Proxy $this }
    $script:Running.Add($proxy)
    $proxy
}

function Read-CompleteLogLine([string]$Path) {
    # The servers append to their JSON-lines logs while tests read them: only
    # lines already ended with a newline are whole.
    if (-not (Test-Path -LiteralPath $Path)) { return }
    $fs = [IO.FileStream]::new($Path, 'Open', 'Read', 'ReadWrite')
    try { $text = [IO.StreamReader]::new($fs, [Text.Encoding]::UTF8).ReadToEnd() } finally { $fs.Dispose() }
    $cut = $text.LastIndexOf("`n")
    if ($cut -lt 0) { return }
    $text.Substring(0, $cut).Split("`n")
}

function Get-ProxyTunnel {
    <#
    .SYNOPSIS
    The CONNECT requests the proxy has answered, in order: Id, Target
    (host:port), Status, ProxyAuthorization, and once the tunnel has closed,
    Up and Down (bytes each way; $null while it is open).
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory, ValueFromPipeline)]$Proxy)
    process {
        $byId = [ordered]@{}
        foreach ($line in Read-CompleteLogLine $Proxy.Log) {
            $rec = $line | ConvertFrom-Json
            if ($rec.event -eq 'connect') {
                $byId[[string]$rec.id] = [pscustomobject]@{ Id = $rec.id; Target = $rec.target; Status = $rec.status
                    ProxyAuthorization = $rec.proxyAuthorization; Up = $null; Down = $null }
            } elseif ($rec.event -eq 'closed' -and $byId.Contains([string]$rec.id)) {
                $byId[[string]$rec.id].Up = [long]$rec.up
                $byId[[string]$rec.id].Down = [long]$rec.down
            }
        }
        $byId.Values
    }
}

function Start-LineRelay {
    <#
    .SYNOPSIS
    Starts linerelay.py in front of a server on 127.0.0.1: a line of
    -RateMbit per direction shared by all connections (0: no limit), -DelayMs
    one way, and a round trip for every connection made.
    .OUTPUTS
    Port, BaseUri (https://localhost:PORT; the servers' certificate is for
    localhost), Work, Url(path), Stats() (Connections accepted so far,
    MostOpen at once), Stop().
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory)][int]$TargetPort, [Parameter(Mandatory)][double]$DelayMs, [double]$RateMbit = 0)
    $work = New-WorkDirectory 'hm-relay-'
    $statsFile = Join-Path $work 'stats.json'
    $culture = [Globalization.CultureInfo]::InvariantCulture
    $started = Start-ServerProcess -Script 'linerelay.py' -Work $work -What 'linerelay.py' -Arguments @(
        '--target-port', $TargetPort, '--delay-ms', $DelayMs.ToString($culture), '--rate-mbit', $RateMbit.ToString($culture),
        '--stats-file', $statsFile)
    $server = [pscustomobject]@{
        Kind      = 'relay'
        Port      = [int]$started.Ready.port
        BaseUri   = "https://localhost:$($started.Ready.port)"
        Work      = $work
        StatsFile = $statsFile
        Process   = $started.Process
        Stopped   = $false
    }
    Add-ServerMethods $server
    $server | Add-Member -MemberType ScriptMethod -Name Stats -Value {
        # The relay writes its figures when asked (SIGUSR1), replacing the file in one step.
        Remove-Item -LiteralPath $this.StatsFile -ErrorAction SilentlyContinue
        & kill -USR1 $this.Process.Id
        $deadline = [DateTime]::UtcNow.AddSeconds(5)
        while (-not (Test-Path -LiteralPath $this.StatsFile) -and [DateTime]::UtcNow -lt $deadline) { Start-Sleep -Milliseconds 20 }
        $stats = Get-Content -Raw -LiteralPath $this.StatsFile | ConvertFrom-Json
        [pscustomobject]@{ Connections = [int]$stats.connections; MostOpen = [int]$stats.mostOpen }
    }
    $script:Running.Add($server)
    $server
}

function Add-ServerMethods($Server) {
    $Server | Add-Member -MemberType ScriptMethod -Name Url -Value { param([string]$Path) $this.BaseUri + $Path }
    $Server | Add-Member -MemberType ScriptMethod -Name Stop -Value { Stop-TestServerObject $this }
}

function Get-ProgrammableServerRequest {
    <#
    .SYNOPSIS
    The requests the server has received so far, in arrival order: Id, Method,
    Path, HttpVersion, Tls, Headers (names in any case), Route, and how the
    response ended: Status, Sent (body bytes), Result (complete, client-gone,
    closed-early; $null while it is still being sent).
    #>
    [CmdletBinding()]
    param([Parameter(Mandatory, ValueFromPipeline)]$Server)
    process {
        $byId = [ordered]@{}
        foreach ($line in Read-CompleteLogLine $Server.Log) {
            $rec = $line | ConvertFrom-Json -DateKind String
            if ($rec.event -eq 'request') {
                $headers = [hashtable]::new([StringComparer]::OrdinalIgnoreCase)
                foreach ($p in $rec.headers.PSObject.Properties) { $headers[$p.Name] = $p.Value }
                $byId[[string]$rec.id] = [pscustomobject]@{
                    Id = $rec.id; Method = $rec.method; Path = $rec.path; HttpVersion = $rec.httpVersion
                    Tls = $rec.tls; Headers = $headers; Route = $rec.route
                    Status = $null; Sent = $null; Result = $null
                }
            } elseif ($rec.event -eq 'end' -and $byId.Contains([string]$rec.id)) {
                $r = $byId[[string]$rec.id]
                $r.Status = $rec.status; $r.Sent = [long]$rec.sent; $r.Result = $rec.result
            }
        }
        $byId.Values
    }
}

function Stop-NginxPatchServer {
    [CmdletBinding()]
    param([Parameter(Mandatory, ValueFromPipeline)]$Server)
    process { Stop-TestServerObject $Server }
}

function Stop-ProgrammableServer {
    [CmdletBinding()]
    param([Parameter(Mandatory, ValueFromPipeline)]$Server)
    process { Stop-TestServerObject $Server }
}

function Stop-AllTestServers {
    [CmdletBinding()]
    param()
    foreach ($s in @($script:Running)) { Stop-TestServerObject $s }
}

# Removing the module (or a test run that forgot a Stop) must not leave servers.
$ExecutionContext.SessionState.Module.OnRemove = { Stop-AllTestServers }

Export-ModuleMember -Function Initialize-TestCa, Start-NginxPatchServer, Stop-NginxPatchServer, Start-DebianSiteServer,
    Start-RevalidatingCache,
    Start-ProgrammableServer, Stop-ProgrammableServer, Get-ProgrammableServerRequest, Stop-AllTestServers,
    Start-ConnectProxy, Get-ProxyTunnel, Start-LineRelay
Export-ModuleMember -Function Start-S3Server, Get-S3ServerEvent
