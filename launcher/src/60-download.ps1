# ---------------------------------------------------------------------------
# Verified download (launcher/src/60-download.ps1)
# ---------------------------------------------------------------------------

# One download as a record that Step-Downloads moves on whenever one of its
# tasks (the request, a body read, the hash) has completed, never waiting, so
# that several downloads share the window thread. Close-Download releases
# what it holds on every way out; the temporary file stays for the caller,
# and Discard says it can never verify. The download is entry $k of $set
# (New-DownloadSet): its blob from the first of the set's file store hosts
# (Skip-Host moves on to the next), into its temporary file. With the set's
# Resume, a file already there is continued: blobs never change, so its
# bytes stay good. Held counts the bytes of the blob in the file, starting
# at those already there.
# File is the temporary file, opened once (a partial one before the request,
# a new one once the server has answered) and shared with nobody: every byte
# goes into it and the digest is read from it, whatever its name may meet.
function Start-Download($set, [int]$k) {
    $entry = $set.Entries[$k]
    $stores = $set.Stores
    $size = [long]$entry.size
    $job = @{ Client = $set.Client; Url = $stores[0] + $entry.blob; Temp = $set.Temps[$k]; Size = $size; Sha = $entry.sha256
        Entry = $entry; Index = $k + 1; Hops = 0; Stores = $stores; Store = $stores[0]; Tried = $null; Copy = $set.CopyBodies
        Source = [System.Threading.CancellationTokenSource]::new(); Clock = [Diagnostics.Stopwatch]::new()
        Phase = 'headers'; Pending = $null; Request = $null; Response = $null; Body = $null; File = $null
        Buffer = $null; Held = [long]0; Seen = [long]0; Hash = $null; Failure = $null; Closed = $false; Discard = $false
        Started = [Diagnostics.Stopwatch]::StartNew() }
    try {
        if ($set.Resume) { $job.File = Open-Partial $job.Temp $size }
        if ($null -ne $job.File) {
            $job.Held = $job.File.Length
            if ($job.Held -eq $size) {
                # Complete already: only verified.
                Start-Verify $job
                return $job
            }
        }
        Send-Hop $job
    } catch {
        # Like any failure of a download, it ends the run only in its turn.
        Stop-Download $job $_
    }
    return $job
}

# The partial file at $tempFile to continue, open for reading and writing and
# shared with nobody, or $null. What cannot be continued goes: a link (the
# link itself, never what it points to), an empty file, one longer than the
# blob, and a folder that holds only files (see Remove-TempFolder).
function Open-Partial([string]$tempFile, [long]$size) {
    $attributes = [int][System.IO.FileInfo]::new($tempFile).Attributes
    if ($attributes -eq -1) { return $null }
    if ($attributes -band [int][IO.FileAttributes]::Directory) {
        Remove-TempFolder $tempFile
        return $null
    }
    $file = $null
    if (-not ($attributes -band [int][IO.FileAttributes]::ReparsePoint)) { $file = Open-Plain $tempFile }
    if ($null -ne $file -and $file.Length -gt 0 -and $file.Length -le $size) {
        [void]$file.Seek(0, [IO.SeekOrigin]::End)
        return $file
    }
    if ($null -ne $file) { $file.Dispose() }
    [IO.File]::Delete($tempFile)
    return $null
}

# Opens the file at $path itself, never a file that a link there leads to,
# for reading and writing and shared with nobody; $null when a link, a
# junction, a folder or a file of several names is there. Windows opens the
# name without following it and tells what it opened; elsewhere (the tests'
# Linux) the system names the file that the descriptor holds.
function Open-Plain([string]$path) {
    if ([Environment]::OSVersion.Platform -ne [PlatformID]::Win32NT) {
        $file = [IO.FileStream]::new($path, [IO.FileMode]::Open, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None, 1)
        if (Test-FileAt $file $path) { return $file }
        $file.Dispose()
        return $null
    }
    if (-not ('Hollowmere.NoFollow' -as [type])) {
        Add-Type -Namespace Hollowmere -Name NoFollow -MemberDefinition @'
[DllImport("kernel32.dll", CharSet = CharSet.Unicode, SetLastError = true)]
public static extern Microsoft.Win32.SafeHandles.SafeFileHandle CreateFileW(string name, int access, int share, IntPtr security, int disposition, int flags, IntPtr template);
// BY_HANDLE_FILE_INFORMATION as 13 DWORDs: [0] the attributes, [10] the number of names.
[DllImport("kernel32.dll", SetLastError = true)]
public static extern bool GetFileInformationByHandle(Microsoft.Win32.SafeHandles.SafeFileHandle file, [Out] int[] information);
'@
    }
    # The \\?\ form reaches past 260 characters.
    $long = if ($path.StartsWith('\\')) { '\\?\UNC\' + $path.Substring(2) } else { '\\?\' + $path }
    # GENERIC_READ | GENERIC_WRITE, no sharing, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT.
    $handle = [Hollowmere.NoFollow]::CreateFileW($long, [int]-1073741824, 0, [IntPtr]::Zero, 3, 0x00200000, [IntPtr]::Zero)
    if ($handle.IsInvalid) {
        $code = [Runtime.InteropServices.Marshal]::GetLastWin32Error()
        $handle.Dispose()
        throw [ComponentModel.Win32Exception]::new($code)
    }
    $information = New-Object int[] 13
    # FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT
    if (-not [Hollowmere.NoFollow]::GetFileInformationByHandle($handle, $information) -or
        ($information[0] -band 0x410) -or $information[10] -ne 1) {
        $handle.Dispose()
        return $null
    }
    # Unbuffered, as every temporary download file (see Receive-Headers).
    return [IO.FileStream]::new($handle, [IO.FileAccess]::ReadWrite, 1)
}

# True when $file, opened by this process, is the file at $path: on Windows
# a file opened shared with nobody cannot be renamed or deleted, so its name
# still leads to it; elsewhere the system names the file that the descriptor
# holds (a file renamed or deleted since reads otherwise), through the
# Target that PowerShell gives every file item.
function Test-FileAt($file, [string]$path) {
    if ([Environment]::OSVersion.Platform -eq [PlatformID]::Win32NT) { return $true }
    $held = (New-Object System.IO.FileInfo ('/proc/self/fd/' + $file.SafeFileHandle.DangerousGetHandle().ToInt64())).Target
    return [string]::Equals($held, [IO.Path]::GetFullPath($path), [StringComparison]::Ordinal)
}

# A folder at a temporary download's name (the launcher makes none) would fail
# every APPLY. One that holds only files goes, the files first; one that
# holds a folder or a link, or is a link itself, is never looked through:
# the player is told what to delete.
function Remove-TempFolder([string]$path) {
    $inWay = "A folder is in the way of a download: delete $path, then click APPLY UPDATES again."
    $skip = [int]([IO.FileAttributes]::Directory -bor [IO.FileAttributes]::ReparsePoint)
    if ([int][System.IO.FileInfo]::new($path).Attributes -band [int][IO.FileAttributes]::ReparsePoint) { throw $inWay }
    $files = [IO.Directory]::GetFileSystemEntries($path)
    foreach ($item in $files) { if ([int][System.IO.FileInfo]::new($item).Attributes -band $skip) { throw $inWay } }
    foreach ($item in $files) {
        if ([int][System.IO.FileInfo]::new($item).Attributes -band [int][IO.FileAttributes]::ReadOnly) { [IO.File]::SetAttributes($item, [IO.FileAttributes]::Normal) }
        [IO.File]::Delete($item)
    }
    [IO.Directory]::Delete($path)
}

# True when a file, or a link, is at $path (not a folder).
function Test-FileName([string]$path) {
    $attributes = [int][System.IO.FileInfo]::new($path).Attributes
    return $attributes -ne -1 -and -not ($attributes -band [int][IO.FileAttributes]::Directory)
}

# The bytes a temporary download file holds that can be continued: -1 for
# none, or for a file that is longer than the blob or is a link.
function Get-PartialLength([string]$tempFile, [long]$size) {
    $info = [System.IO.FileInfo]::new($tempFile)
    if ([int]$info.Attributes -eq -1 -or ([int]$info.Attributes -band [int][IO.FileAttributes]::Directory)) { return [long]-1 }
    if (([int]$info.Attributes -band [int][IO.FileAttributes]::ReparsePoint) -or $info.Length -gt $size) { return [long]-1 }
    return [long]$info.Length
}

# The temporary file beside $target for one blob: the same for the same blob
# and target, so that a later run finds what an interrupted one received.
# Windows paths ignore case, so the target counts in lower case.
function Get-DownloadTemp([string]$blob, [string]$target) {
    $sha = [System.Security.Cryptography.SHA256]::Create()
    try {
        $bytes = $sha.ComputeHash([Text.Encoding]::UTF8.GetBytes($blob + "`n" + $target.ToLowerInvariant()))
    } finally {
        $sha.Dispose()
    }
    $hex = [BitConverter]::ToString($bytes, 0, 16).Replace('-', '').ToLowerInvariant()
    return [IO.Path]::Combine([IO.Path]::GetDirectoryName($target), $script:DownloadTempPrefix + $hex + '.tmp')
}

# The digest is read from the file the bytes went into: at once for a file up
# to InlineHashBytes, on the thread pool for a larger one (Complete-Verify).
function Start-Verify($job) {
    $job.File.Flush()
    $job.File.Position = 0
    if ($job.Size -le $script:InlineHashBytes) {
        $hasher = $script:VerifyHasher
        if ($null -eq $hasher) { $hasher = $script:VerifyHasher = [System.Security.Cryptography.SHA256CryptoServiceProvider]::new() }
        $hasher.Initialize()
        Confirm-Digest $job ([BitConverter]::ToString($hasher.ComputeHash($job.File)).Replace('-', ''))
        return
    }
    $job.Hash = Start-Hash $job.File $false
    $job.Phase = 'hash'
    $job.Pending = $job.Hash.Copy
}

# Asks for the blob, for the rest of it when bytes are held.
function Send-Hop($job) {
    $job.Request = [System.Net.Http.HttpRequestMessage]::new([System.Net.Http.HttpMethod]::Get, $job.Url)
    if ($job.Held -gt 0) { [void]$job.Request.Headers.TryAddWithoutValidation('Range', "bytes=$($job.Held)-") }
    $job.Pending = $job.Client.SendAsync($job.Request, [System.Net.Http.HttpCompletionOption]::ResponseHeadersRead, $job.Source.Token)
    $job.Clock.Restart()
}

# The file store hosts of an APPLY run, in the order it asks them: the public
# host's, then each mirror's at the same path.
function Get-BlobStores {
    $stores = [System.Collections.Generic.List[string]]::new()
    $stores.Add($script:FileStoreUri)
    $path = ([Uri]$script:FileStoreUri).AbsolutePath
    foreach ($mirror in $script:Mirrors) { $stores.Add('https://' + $mirror + $path) }
    return , $stores
}

# A host that cannot serve a blob (no connection, no answer or no data within
# StallSeconds, a 404 or a 5xx) goes to the back of the run's order, and the
# blob is asked from the first host there that it has not tried. The bytes
# held stay and the next host is asked for the rest: a blob's name is its
# digest, so every host must send the same bytes, and the whole file is
# verified as ever. False, with nothing changed for the blob, when it has no
# host left: its failure stands.
function Skip-Host($job, [string]$why) {
    $stores = $job.Stores
    if ($null -eq $stores -or $stores.Count -lt 2 -or $script:Cancel) { return $false }
    if ($null -eq $job.Tried) {
        $job.Tried = [System.Collections.Generic.HashSet[string]]::new()
        [void]$job.Tried.Add($job.Store)
    }
    if ($stores.Remove($job.Store)) { $stores.Add($job.Store) }
    $next = $null
    foreach ($store in $stores) { if (-not $job.Tried.Contains($store)) { $next = $store; break } }
    if ($null -eq $next) { return $false }
    Write-Log "download $($job.Entry.path): $(([Uri]$job.Store).Authority) skipped: $why"
    $job.Source.Cancel()
    foreach ($name in 'Body', 'Response', 'Request') {
        if ($null -ne $job[$name]) { $job[$name].Dispose(); $job[$name] = $null }
    }
    if ($job.Phase -eq 'copy') {
        # The next host's bytes follow those held, and only once the abandoned
        # copy has let go of the file; what it wrote goes.
        Wait-Copy $job
        $job.File.SetLength($job.Held)
        $job.File.Position = $job.Held
    }
    $job.Source.Dispose()
    $job.Source = [System.Threading.CancellationTokenSource]::new()
    # An abandoned read may still write into its buffer: the next body gets another.
    $job.Buffer = $null
    [void]$job.Tried.Add($next)
    $job.Store = $next
    $job.Url = $next + $job.Entry.blob
    $job.Hops = 0
    $job.Phase = 'headers'
    try {
        Send-Hop $job
    } catch {
        Stop-Download $job $_
    }
    return $true
}

# A set of downloads over one client, in the order of Entries (each with
# path, blob, size and sha256) and their temporary files (Temps), every blob
# asked from the first of Stores (Get-BlobStores) with its name appended.
# Step-Downloads moves it on; Run counts its bytes (New-DownloadRun). Resume
# continues what a temporary file holds; CopyBodies lets a small body go
# into its file in one copy (CopyBodyBytes); Install, when set, names the
# command that puts each verified file in place, in order, before the next
# one's turn (APPLY's Install-Download; by name, so that a failure's first
# frame names it), otherwise a verified file stays in its temporary file.
function New-DownloadSet($client, $run, [object[]]$entries, [string[]]$temps, $stores) {
    return @{ Client = $client; Run = $run; Entries = $entries; Temps = $temps; Stores = $stores
        Jobs = New-Object 'System.Collections.Generic.List[object]'; Next = 0; Shown = 0; Asked = [long]0
        Resume = $false; CopyBodies = $false; Install = $null }
}

# One pass of a set's downloads: starts downloads up to MaxInFlight, moves on
# those whose tasks have completed, takes the first once it is verified (or
# ends the run with its failure), and waits when nothing moved. Callers loop
# while the set has jobs or entries not yet started: a pass a call, so the
# loop's work runs compiled in here.
function Step-Downloads($set) {
    $jobs = $set.Jobs
    $entries = $set.Entries
    $run = $set.Run
    if ($script:Cancel) {
        if ($jobs.Count -gt 0) { throw $script:UpdateCanceled }
        throw 'Canceled before next file; completed file updates remain intact.'
    }
    # Nothing new starts behind a file that has failed.
    $failing = $false
    foreach ($job in $jobs) { if ($job.Phase -eq 'failed') { $failing = $true } }
    # What the line carries in one round trip (see MaxInFlight), once per pass
    # and here, not in a function: a PowerShell call costs about 25 us, a
    # tenth of what handling a small file may take at 16 in flight.
    $lineBytes = -1
    if ($run.RoundTrip -ge 0) {
        $lineBytes = $run.RoundTrip * [Math]::Max($script:LineBytesPerSecond, $run.Received * 1000.0 / [Math]::Max(1, $run.Clock.ElapsedMilliseconds))
    }
    while ($set.Next -lt $entries.Count -and $jobs.Count -lt $script:MaxInFlight -and -not $failing -and
            ($jobs.Count -lt $script:MinInFlight -or $set.Asked - $run.Done -lt $lineBytes)) {
        $k = $set.Next
        $set.Next = $k + 1
        # A temporary file lies beside its target.
        $folder = [IO.Path]::GetDirectoryName($set.Temps[$k])
        if (-not [IO.Directory]::Exists($folder)) { [void][IO.Directory]::CreateDirectory($folder) }
        $job = Start-Download $set $k
        $run.Done += $job.Held
        $set.Asked += $job.Size
        $jobs.Add($job)
    }
    $head = $jobs[0]
    if ($set.Shown -ne $head.Index) {
        $set.Shown = $head.Index
        $run.Line = "Downloading $($head.Index) / $($entries.Count): $($head.Entry.path)"
    }
    if ($run.Clock.ElapsedMilliseconds -ge $run.Due) { Show-DownloadStatus $run }
    $moved = $false
    foreach ($job in $jobs) {
        # Only a download whose task has completed can move: its steps, one
        # call per task that completed (the response headers, then every
        # body read at hand, then the hash), a phase whose task is at hand
        # already following at once. Taken here, not in a function of their
        # own: two calls fewer per file (see $lineBytes).
        if ($job.Phase -eq 'verified' -or $job.Phase -eq 'failed' -or -not $job.Pending.IsCompleted) { continue }
        $moved = $true
        try {
            if ($script:Cancel) { throw $script:UpdateCanceled }
            if ($job.Phase -eq 'headers') { Receive-Headers $job $run }
            if ($job.Phase -eq 'body' -and $job.Pending.IsCompleted) { Receive-Body $job $run }
            if ($job.Phase -eq 'copy' -and $job.Pending.IsCompleted) { Receive-Copy $job $run }
            if ($job.Phase -eq 'hash' -and $job.Pending.IsCompleted) { Complete-Verify $job }
        } catch {
            # A file fails the run only in its turn, once those before it are in place.
            if ($script:Cancel) { throw }
            Stop-Download $job $_
        }
    }
    if ($head.Phase -eq 'failed') {
        Write-Log "download $($head.Entry.path) failed after $(Format-Seconds $head.Started) s"
        throw $head.Failure
    }
    if ($head.Phase -eq 'verified') {
        if ($script:Cancel) { throw $script:UpdateCanceled }
        if ($null -ne $set.Install) { & $set.Install $head $set }
        $jobs.RemoveAt(0)
        Close-Download $head
        # Nothing can still read into the buffer of a verified download.
        if ($null -ne $head.Buffer) { $run.Buffers.Push($head.Buffer) }
    } elseif (-not $moved) {
        Wait-Downloads $jobs
    }
}

# Stops every download of a set still in flight (a failure or a cancel) and
# lets its client go. What they received stays to be continued; with
# $discard, a temporary file that can never verify goes (a link there goes
# itself; what it leads to stays).
function Close-DownloadSet($set, [bool]$discard) {
    foreach ($job in $set.Jobs) {
        Close-Download $job
        if ($discard -and $job.Discard -and (Test-FileName $job.Temp)) { [IO.File]::Delete($job.Temp) }
    }
    $set.Client.Dispose()
}

# What a blob response's body is for a request that asked for the blob from
# byte $from on (0: the whole blob, no range asked):
#   'rest'    a 206 of exactly the bytes from $from to the end;
#   'whole'   the whole blob: a 206 whose range is all of it, a 200, and, for
#             a request without a range, any other success status;
#   'again'   for a range asked, any other 206 or success status, or a 416:
#             no usable part, so the blob is asked for again without a range;
#   'refused' any other 206 to a request without a range: a part of the
#             blob (a cache may answer so) can never be taken for its start.
# A status that is no success raises the platform's text.
function Get-RangeAnswer($response, [long]$from, [long]$size) {
    $status = [int]$response.StatusCode
    if ($status -eq 206) {
        $range = $response.Content.Headers.ContentRange
        if ($null -eq $range -or $range.Unit -ne 'bytes' -or $range.To -ne $size - 1 -or $range.Length -ne $size) { $range = $null }
        if ($null -ne $range -and $range.From -eq 0) { return 'whole' }
        if ($from -eq 0) { return 'refused' }
        if ($null -ne $range -and $range.From -eq $from) { return 'rest' }
        return 'again'
    }
    if ($from -gt 0 -and $status -ne 200 -and ($status -eq 416 -or ($status -ge 200 -and $status -lt 300))) { return 'again' }
    [void]$response.EnsureSuccessStatusCode()
    return 'whole'
}

# The response headers: a redirect sends the request on; otherwise the
# answer decides where its body goes, and the body's first read starts.
function Receive-Headers($job, $run) {
    $wait = $job.Clock.Elapsed.TotalSeconds
    try {
        $response = $job.Pending.GetAwaiter().GetResult()
    } catch {
        # No connection or no TLS session with this host; a proxy that asks
        # for a sign-in refuses every host alike.
        if (-not (Test-ProxySignIn $_.Exception) -and (Skip-Host $job (Get-FailureText $_.Exception))) { return }
        throw
    }
    # Only an answer times the round trip: a refusal can come sooner.
    if ($run.RoundTrip -lt 0 -or $wait -lt $run.RoundTrip) { $run.RoundTrip = $wait }
    $job.Request.Dispose()
    $job.Request = $null
    $job.Response = $response
    $status = [int]$response.StatusCode
    # Only a redirect status can send it on; a call costs more than the test.
    $next = if ($status -ge 300 -and $status -lt 400) { Get-RedirectTarget $response $job.Url $job.Hops } else { $null }
    if ($null -ne $next) {
        $job.Response = $null
        $response.Dispose()
        $job.Hops++
        $job.Url = $next
        Send-Hop $job
        return
    }
    if (($status -eq 404 -or ($status -ge 500 -and $status -le 599)) -and
        (Skip-Host $job "answered $status $($response.ReasonPhrase)")) { return }
    # A 200 to a request without a range is the whole blob; a call costs more than the test.
    $answer = if ($status -eq 200 -and $job.Held -eq 0) { 'whole' } else { Get-RangeAnswer $response $job.Held $job.Size }
    if ($answer -eq 'refused') {
        $range = $response.Content.Headers.ContentRange
        $shown = if ($null -ne $range) { $range.ToString() } else { 'no Content-Range' }
        $job.Discard = $true
        throw "Download refused: the server sent a part of the file ($shown) where the whole file was asked for; nothing installed."
    }
    if ($answer -ne 'rest') {
        # The partial file starts again.
        $run.Done -= $job.Held
        $job.Held = 0
        if ($null -ne $job.File) { $job.File.SetLength(0) }
        if ($answer -eq 'again') {
            $job.Response = $null
            $response.Dispose()
            Send-Hop $job
            return
        }
    }
    $job.Body = $response.Content.ReadAsStreamAsync().GetAwaiter().GetResult()
    # A new file is created only once the server has answered with a success
    # status, and never where anything is already. Unbuffered: each write
    # reaches the file at once, so that its length shows a copy's progress.
    if ($null -eq $job.File) {
        $job.File = [System.IO.FileStream]::new($job.Temp, [IO.FileMode]::CreateNew, [IO.FileAccess]::ReadWrite, [IO.FileShare]::None, 1)
    }
    $left = $job.Size - $job.Held
    if ($job.Copy -and $left -le $script:CopyBodyBytes -and $response.Content.Headers.ContentLength -eq $left) {
        # The announced length ends the copy: the client reads no byte past it.
        $job.Phase = 'copy'
        $job.Seen = $job.Held
        $job.Pending = $job.Body.CopyToAsync($job.File, [int][Math]::Max(1, [Math]::Min(81920, $left)), $job.Source.Token)
        $job.Clock.Restart()
        return
    }
    # A run lends its buffers from download to download.
    if ($run.Buffers.Count -gt 0) { $job.Buffer = $run.Buffers.Pop() } else { $job.Buffer = [byte[]]::new(131072) }
    $job.Phase = 'body'
    $job.Pending = $job.Body.ReadAsync($job.Buffer, 0, $job.Buffer.Length, $job.Source.Token)
    $job.Clock.Restart()
}

# Every body read at hand: its block is written and counted, and the next
# read starts; at the end of the body the file's length is tested and its
# hash starts.
function Receive-Body($job, $run) {
    # A read over TLS returns one record (16 KiB): a read with data at hand
    # takes no extra round through the caller.
    while ($job.Pending.IsCompleted) {
        if ($script:Cancel) { throw $script:UpdateCanceled }
        $read = $job.Pending.GetAwaiter().GetResult()
        if ($read -le 0) {
            if ($job.File.Length -ne $job.Size) {
                $job.Discard = $true
                throw 'Downloaded file size mismatch; nothing installed.'
            }
            Start-Verify $job
            return
        }
        # More than the entry's size can never verify: stop before the disk fills.
        if ($job.Held + $read -gt $job.Size) {
            Set-Progress ($run.Done + $read) $run.Total
            $job.Discard = $true
            throw 'Downloaded file size mismatch; nothing installed.'
        }
        $job.File.Write($job.Buffer, 0, $read)
        $job.Held += $read
        $run.Done += $read
        $run.Received += $read
        # The bar moves at most once per mille of the run.
        if ($run.Done -ge $run.NextBar -or $run.Done -eq $run.Total) {
            Set-Progress $run.Done $run.Total
            $run.NextBar = $run.Done + $run.Total / 1000
        }
        if ($run.Clock.ElapsedMilliseconds -ge $run.Due) { Show-DownloadStatus $run }
        [System.Windows.Forms.Application]::DoEvents()
        $job.Pending = $job.Body.ReadAsync($job.Buffer, 0, $job.Buffer.Length, $job.Source.Token)
        $job.Clock.Restart()
    }
}

# A body copied whole (CopyBodyBytes): its bytes are counted at once, as
# Receive-Body counts each record (there in its loop: a PowerShell call, about
# 25 us, per 16 KiB record would add 1.6 s to a download of 1 GiB), and its
# end is taken up as that of a body read record by record. With the copy and
# the digest taken at once, the first APPLY of 2,000 files of 512 B to 128 KiB
# in a fresh PowerShell 7 without tiered compilation took 2.62 s instead of
# 3.38 s on loopback and 6.72 s instead of 7.59 s through a 100 Mbit/s line
# with a 30 ms round trip (best of three and of two, side by side).
function Receive-Copy($job, $run) {
    $job.Pending.GetAwaiter().GetResult()
    $read = $job.File.Length - $job.Held
    $job.Held += $read
    $run.Done += $read
    $run.Received += $read
    if ($run.Done -ge $run.NextBar -or $run.Done -eq $run.Total) {
        Set-Progress $run.Done $run.Total
        $run.NextBar = $run.Done + $run.Total / 1000
    }
    if ($job.Held -ne $job.Size) {
        $job.Discard = $true
        throw 'Downloaded file size mismatch; nothing installed.'
    }
    Start-Verify $job
}

# The digest of a file hashed on the thread pool, once its copy is done.
function Complete-Verify($job) {
    $digest = Complete-Hash $job.Hash
    Close-Hash $job.Hash
    $job.Hash = $null
    Confirm-Digest $job $digest
}

# The finished file's digest against the entry's.
function Confirm-Digest($job, [string]$digest) {
    if ($digest -ne $job.Sha) {
        $job.Discard = $true
        throw 'Downloaded file SHA-256 does not match manifest; nothing installed.'
    }
    $job.Phase = 'verified'
    $job.Started.Stop()
}

# Waits until a task of the downloads completes, at most one pump interval,
# then lets the window react; a close request cancels, and a request or a
# body read that has waited StallSeconds ends the run.
function Wait-Downloads($jobs) {
    $tasks = [System.Collections.Generic.List[System.Threading.Tasks.Task]]::new()
    foreach ($job in $jobs) { if ($job.Phase -ne 'verified' -and $job.Phase -ne 'failed') { $tasks.Add($job.Pending) } }
    if ($tasks.Count -gt 0) { [void][System.Threading.Tasks.Task]::WaitAny($tasks.ToArray(), $script:PumpMilliseconds) }
    [System.Windows.Forms.Application]::DoEvents()
    if ($script:Cancel) { throw $script:UpdateCanceled }
    foreach ($job in $jobs) {
        if (($job.Phase -ne 'headers' -and $job.Phase -ne 'body' -and $job.Phase -ne 'copy') -or $job.Pending.IsCompleted) { continue }
        $quiet = $job.Clock.Elapsed.TotalSeconds
        if ($job.Phase -eq 'copy' -and $quiet -ge $script:CopyLookSeconds) {
            # A copy is many reads: its file's length tells when data last came.
            $length = [System.IO.FileInfo]::new($job.Temp).Length
            if ($length -ne $job.Seen) {
                $job.Seen = $length
                $job.Clock.Restart()
                continue
            }
        }
        if ($quiet -ge $script:StallSeconds) {
            $stalled = "Download stalled: no data received for $($script:StallSeconds) seconds."
            if ($job.Phase -eq 'headers') { $stalled = "Download stalled: the server did not answer within $($script:StallSeconds) seconds." }
            if (-not (Skip-Host $job $stalled)) { Stop-Download $job $stalled }
        }
    }
}

# Ends a download that failed, keeping why until the run reaches it.
function Stop-Download($job, $failure) {
    $job.Started.Stop()
    Close-Download $job
    $job.Phase = 'failed'
    $job.Failure = $failure
}

function Close-Download($job) {
    if ($job.Closed) { return }
    $job.Closed = $true
    $job.Source.Cancel()
    if ($null -ne $job.Hash) { Close-Hash $job.Hash; $job.Hash = $null }
    foreach ($name in 'Body', 'Response', 'Request') {
        if ($null -ne $job[$name]) { $job[$name].Dispose(); $job[$name] = $null }
    }
    if ($job.Phase -eq 'copy') { Wait-Copy $job }
    if ($null -ne $job.File) { $job.File.Dispose(); $job.File = $null }
    $job.Source.Dispose()
}

# Waits until a copy whose token was canceled and whose body was closed has
# let go of the file (at most 10 seconds: it fails at its next read).
function Wait-Copy($job) {
    if (-not $job.Pending.IsCompleted) {
        [void][System.Threading.Tasks.Task]::WaitAny([System.Threading.Tasks.Task[]]@($job.Pending), 10000)
    }
}

# One verified file: the blob at $url into $tempFile, checked for length and
# SHA-256 on disk; a set of one whose one file store is the blob's own
# address. On failure $tempFile stays for the caller to delete.
function Download-Item([string]$url, [string]$tempFile, [long]$size, [string]$sha) {
    $stores = [System.Collections.Generic.List[string]]::new()
    $stores.Add($url)
    $entry = @{ path = $url; blob = ''; size = $size; sha256 = $sha }
    $set = New-DownloadSet (New-HttpClient) (New-DownloadRun $size $false) @($entry) @($tempFile) $stores
    $progress.Maximum = 1000
    try {
        while ($set.Jobs.Count -gt 0 -or $set.Next -lt $set.Entries.Count) { Step-Downloads $set }
    } finally {
        Close-DownloadSet $set $false
    }
}
