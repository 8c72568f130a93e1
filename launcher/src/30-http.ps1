# ---------------------------------------------------------------------------
# HTTP (launcher/src/30-http.ps1)
# ---------------------------------------------------------------------------

# Redirects are followed by Send-Request, which refuses any that leave https;
# the launcher's own limits bound every wait, so the client sets none.
function New-HttpClient {
    $handler = New-Object System.Net.Http.HttpClientHandler
    $handler.AllowAutoRedirect = $false
    # The system proxy (Windows' settings, auto-detected or from a PAC file)
    # with the player's Windows sign-in, which a proxy that asks for one (NTLM
    # or Kerberos) accepts; without it such a proxy answers 407.
    $proxy = [Net.WebRequest]::DefaultWebProxy
    if ($null -ne $proxy) {
        $proxy.Credentials = [Net.CredentialCache]::DefaultNetworkCredentials
        $handler.Proxy = $proxy
    }
    # .NET Framework allows two connections to a host unless told otherwise.
    if ([Net.ServicePointManager]::DefaultConnectionLimit -lt $script:MaxInFlight) {
        [Net.ServicePointManager]::DefaultConnectionLimit = $script:MaxInFlight
    }
    $client = New-Object System.Net.Http.HttpClient -ArgumentList $handler
    $client.Timeout = [System.Threading.Timeout]::InfiniteTimeSpan
    # Operators tell launchers, and their versions, apart in the access log by it.
    [void]$client.DefaultRequestHeaders.UserAgent.TryParseAdd("HollowmereLauncher/$($script:CurrentVersion) PowerShell/$($PSVersionTable.PSVersion)")
    return $client
}

$script:RedirectStatus = @(301, 302, 303, 307, 308)

# Sends GET $uri and waits, pumping, for the response headers, following
# redirects to https addresses. Returns the response (the caller disposes it);
# a status that is no success raises the platform's text, a proxy's 407 the
# launcher's own. $limit covers each request from connecting to its headers
# (ProxyDetectSeconds more until the proxy is known; {0} in $limitText is the
# wait); cancelling $source abandons it.
function Send-Request($client, [string]$uri, [hashtable]$headers, [System.Threading.CancellationTokenSource]$source,
        [double]$limit, [string]$limitText, [string]$cancelText, [switch]$AnyStatus) {
    for ($hop = 0; ; $hop++) {
        $request = New-Object System.Net.Http.HttpRequestMessage -ArgumentList ([System.Net.Http.HttpMethod]::Get), $uri
        try {
            foreach ($name in $headers.Keys) { [void]$request.Headers.TryAddWithoutValidation($name, $headers[$name]) }
            $wait = $limit
            if (-not $script:ProxyKnown) { $wait += $script:ProxyDetectSeconds }
            $pending = $client.SendAsync($request, [System.Net.Http.HttpCompletionOption]::ResponseHeadersRead, $source.Token)
            try {
                Wait-Task $pending $wait ([string]::Format($limitText, $wait)) $cancelText
            } catch {
                $source.Cancel()
                throw
            }
            try {
                $response = $pending.GetAwaiter().GetResult()
            } catch {
                if (Test-ProxySignIn $_.Exception) { throw $script:ProxySignIn }
                throw
            }
            $script:ProxyKnown = $true
        } finally {
            $request.Dispose()
        }
        try {
            if ([int]$response.StatusCode -eq 407) { throw $script:ProxySignIn }
            $next = Get-RedirectTarget $response $uri $hop
            if ($null -eq $next) {
                if (-not $AnyStatus) { [void]$response.EnsureSuccessStatusCode() }
                return $response
            }
        } catch {
            $response.Dispose()
            throw
        }
        $response.Dispose()
        $uri = $next
    }
}

# A proxy's 407 to the tunnel for an https request: .NET Framework gives it as
# the response, or as a WebException with it; .NET Core names the status in
# the failure's text.
function Test-ProxySignIn([Exception]$exception) {
    for ($e = $exception; $null -ne $e; $e = $e.InnerException) {
        if ($e -is [Net.WebException] -and $e.Response -is [Net.HttpWebResponse] -and [int]$e.Response.StatusCode -eq 407) { return $true }
        if ($e -is [System.Net.Http.HttpRequestException] -and $e.Message -match '\b407\b') { return $true }
    }
    return $false
}

# The address a redirect leads to, or $null when the response is none; only
# ever to https, and at most MaxRedirects times for one request.
function Get-RedirectTarget($response, [string]$uri, [int]$hops) {
    $location = $response.Headers.Location
    if ($script:RedirectStatus -notcontains [int]$response.StatusCode -or $null -eq $location) { return $null }
    $next = New-Object Uri -ArgumentList ([Uri]$uri), $location
    if ($next.Scheme -ne 'https') { throw "Refusing a redirect from HTTPS to $($next.AbsoluteUri)" }
    if ($hops -ge $script:MaxRedirects) { throw "Too many redirects: more than $($script:MaxRedirects) for $uri" }
    return $next.AbsoluteUri
}

# The body of a response, read with every wait bounded; a body (or a
# Content-Length) over $maxBytes raises $tooLarge before more is read.
function Read-Body($response, [System.Threading.CancellationTokenSource]$source, [long]$maxBytes, [string]$tooLarge,
        [string]$stallText, [string]$cancelText) {
    if ($response.Content.Headers.ContentLength -gt $maxBytes) { throw $tooLarge }
    $body = $response.Content.ReadAsStreamAsync().GetAwaiter().GetResult()
    $memory = New-Object IO.MemoryStream
    try {
        $buffer = New-Object byte[] 65536
        while ($true) {
            $pending = $body.ReadAsync($buffer, 0, $buffer.Length, $source.Token)
            Wait-Task $pending $script:ManifestSeconds $stallText $cancelText
            $read = $pending.GetAwaiter().GetResult()
            if ($read -le 0) { break }
            # Stop at the limit: an endless body must not fill the memory.
            if ($memory.Length + $read -gt $maxBytes) { throw $tooLarge }
            $memory.Write($buffer, 0, $read)
            [System.Windows.Forms.Application]::DoEvents()
        }
        return , $memory.ToArray()
    } finally {
        $memory.Dispose()
        $body.Dispose()
    }
}

