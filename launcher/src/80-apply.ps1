# ---------------------------------------------------------------------------
# Applying updates with backups (launcher/src/80-apply.ps1)
# ---------------------------------------------------------------------------

function New-BatchId([string]$root) {
    $stamp = [DateTime]::UtcNow.ToString('yyyyMMdd-HHmmss')
    # Two runs within one second must not share a backup folder.
    $backups = [IO.Path]::Combine($root, $script:BackupFolderName)
    $batchId = $stamp
    $n = 1
    while ([IO.Directory]::Exists([IO.Path]::Combine($backups, $batchId)) -or [IO.File]::Exists([IO.Path]::Combine($backups, $batchId))) {
        $n++
        $batchId = "$stamp-$n"
    }
    return $batchId
}

# Refuses a run whose downloads cannot fit on the game folder's volume, before
# anything is fetched. $held gives, for an entry, the bytes already on disk
# for it (a partial download that will be continued). DriveInfo honours the
# user's disk quota; a folder whose volume it cannot read (a network share) is
# not checked here, and a full disk then fails the download itself.
function Test-FreeSpace([string]$root, [object[]]$entries, [scriptblock]$held) {
    $needed = [long]0
    foreach ($entry in $entries) { $needed += [Math]::Max([long]0, [long]$entry.size - [long](& $held $entry)) }
    if ($needed -eq 0) { return }
    try {
        $free = ([IO.DriveInfo]::new($root)).AvailableFreeSpace
    } catch {
        Write-Log "free space: unknown for ${root}: $(Format-Failure $_)"
        return
    }
    Write-Log "free space: $needed bytes to download, $free bytes free in $root"
    if ($needed + $script:FreeSpaceMargin -gt $free) {
        throw ("Not enough free disk space in ${root}: this update needs $(Format-Size ($needed + $script:FreeSpaceMargin)) " +
            "($(Format-Size $needed) of files and $(Format-Size $script:FreeSpaceMargin) to spare), only $(Format-Size $free) is free.")
    }
}

# A batch id as New-BatchId makes it: the stamp, then "-2", "-3"... when
# earlier runs took that second.
$script:BatchIdPattern = '^([0-9]{8}-[0-9]{6})(?:-([2-9]|[1-9][0-9]{1,8}))?\z'

# Keeps the newest batches of the backup tree, this run's always among them,
# and removes older ones. Only folders named as batches are touched, and no
# link is followed: a link named as a batch is left as it is (the launcher
# makes none). Housekeeping: a failure is logged, the update stays a success.
function Remove-OldBackups([string]$root, [string]$batchId) {
    $backups = [IO.Path]::Combine($root, $script:BackupFolderName)
    try {
        $attributes = [int][System.IO.FileInfo]::new($backups).Attributes
        if ($attributes -eq -1 -or ($attributes -band [int][IO.FileAttributes]::ReparsePoint) -or
            -not ($attributes -band [int][IO.FileAttributes]::Directory)) { return }
        $batches = New-Object 'System.Collections.Generic.List[object]'
        $kept = $script:BackupsKept
        foreach ($folder in [IO.Directory]::GetDirectories($backups)) {
            $name = [IO.Path]::GetFileName($folder)
            $match = [regex]::Match($name, $script:BatchIdPattern)
            if (-not $match.Success -or ([int][System.IO.FileInfo]::new($folder).Attributes -band [int][IO.FileAttributes]::ReparsePoint)) { continue }
            if ($name -ceq $batchId) { $kept--; continue }
            $number = if ($match.Groups[2].Success) { [int]$match.Groups[2].Value } else { 1 }
            $batches.Add([pscustomobject]@{ Path = $folder; Stamp = $match.Groups[1].Value; Number = $number })
        }
        $old = @($batches | Sort-Object Stamp, Number -Descending | Select-Object -Skip ([Math]::Max(0, $kept)))
    } catch {
        Write-Log "backups: cannot list ${backups}: $(Format-Failure $_)"
        return
    }
    foreach ($batch in $old) {
        try {
            Remove-Folder $batch.Path
            Write-Log "backups: removed $($batch.Path)"
        } catch {
            Write-Log "backups: cannot remove $($batch.Path): $(Format-Failure $_)"
        }
    }
}

# Removes a folder and what it holds without following links: a link inside
# goes itself, what it points to stays.
function Remove-Folder([string]$folder) {
    foreach ($item in [IO.Directory]::GetFileSystemEntries($folder)) {
        $attributes = [int][System.IO.FileInfo]::new($item).Attributes
        $isFolder = ($attributes -band [int][IO.FileAttributes]::Directory) -ne 0
        if (($attributes -band [int][IO.FileAttributes]::ReparsePoint) -eq 0 -and $isFolder) {
            Remove-Folder $item
        } elseif ($isFolder) {
            [IO.Directory]::Delete($item)
        } else {
            # A backup keeps the replaced file's attributes; read-only ones would refuse deletion.
            if ($attributes -band [int][IO.FileAttributes]::ReadOnly) { [IO.File]::SetAttributes($item, [IO.FileAttributes]::Normal) }
            [IO.File]::Delete($item)
        }
    }
    [IO.Directory]::Delete($folder)
    [System.Windows.Forms.Application]::DoEvents()
}

$script:DownloadTempPattern = '^' + [regex]::Escape($script:DownloadTempPrefix) + '[0-9a-f]{32}\.tmp\z'

# Removes the temporary download files that earlier runs left behind (a
# failed deletion, or a process that ended mid-download) in the folders this
# run installed into. Only names of that exact form and no link. Failures are
# logged only.
function Remove-StaleDownloads([string]$root, [object[]]$entries) {
    $folders = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::OrdinalIgnoreCase)
    $walked = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::Ordinal)
    foreach ($entry in $entries) {
        try {
            # No step of the way may have become a link since; a folder walked once stands for its other files.
            [void]$folders.Add([IO.Path]::GetDirectoryName((Safe-Entry $entry.path $root $walked)))
        } catch {
            Write-Log "left-behind downloads: $($entry.path) not looked at: $(Format-Failure $_)"
        }
    }
    foreach ($folder in $folders) {
        try {
            foreach ($file in [IO.Directory]::GetFiles($folder, $script:DownloadTempPrefix + '*.tmp')) {
                if ([IO.Path]::GetFileName($file) -cnotmatch $script:DownloadTempPattern -or
                    ([int][System.IO.FileInfo]::new($file).Attributes -band [int][IO.FileAttributes]::ReparsePoint)) { continue }
                [IO.File]::Delete($file)
                Write-Log "left-behind download removed: $file"
            }
        } catch {
            Write-Log "left-behind downloads in ${folder}: $(Format-Failure $_)"
        }
    }
}

# Up to MaxInFlight files download at once over one client (and its
# connections), while the earlier ones are verified and installed in plan
# order. The status line names the first file not yet installed; the bar
# shows the bytes received of the whole plan.
function Apply-Updates {
    if ($null -eq $script:Manifest) { throw 'Click CHECK / REPAIR before applying updates.' }
    $root = Open-ApplyFolder
    # A plan lists what one folder lacks; installed into another it would
    # leave that folder incomplete and call it up to date.
    if (-not [string]::Equals($root, $script:PlanRoot, [StringComparison]::OrdinalIgnoreCase)) {
        throw 'The update plan was made for another folder. Click CHECK / REPAIR for this folder first.'
    }
    $version = $script:Manifest.version
    # A copy: a later change to the plan does not change this run.
    $entries = $script:Planned.ToArray()
    $targets = New-Object string[] $entries.Count
    $total = [long]0
    $folders = New-Object 'System.Collections.Generic.HashSet[string]' ([StringComparer]::Ordinal)
    for ($k = 0; $k -lt $entries.Count; $k++) {
        # Refused before anything is fetched; the way to the target is walked again before it is replaced.
        $targets[$k] = Safe-Entry $entries[$k].path $root $folders
        if (-not (Test-ContentAddress $entries[$k].blob $entries[$k].sha256)) { throw 'Invalid content address in patch manifest.' }
        $total += $entries[$k].size
    }
    $batchId = New-BatchId $root
    $tempFiles = New-Object string[] $entries.Count
    $partials = @{}
    for ($k = 0; $k -lt $entries.Count; $k++) {
        $tempFiles[$k] = Get-DownloadTemp $entries[$k].blob $targets[$k]
        $partials[$entries[$k].path] = [Math]::Max([long]0, (Get-PartialLength $tempFiles[$k] $entries[$k].size))
    }
    # Bytes that partial downloads already hold are not fetched again.
    if (-not $script:Installing) { Test-FreeSpace $root $entries { param($entry) $partials[$entry.path] } }
    elseif (-not (Confirm-Install $root $entries $partials)) { return }
    $run = New-DownloadRun $total
    $progress.Maximum = 1000
    $apply = New-DownloadSet (New-HttpClient) $run $entries $tempFiles (Get-BlobStores)
    $apply.Resume = $true
    $apply.CopyBodies = $true
    $apply.Install = 'Install-Download'
    $apply.Root = $root
    $apply.Top = [IO.Path]::GetFullPath($root).TrimEnd([IO.Path]::DirectorySeparatorChar)
    $apply.BatchId = $batchId
    $apply.Targets = $targets
    Open-Log
    try {
        while ($apply.Jobs.Count -gt 0 -or $apply.Next -lt $entries.Count) { Step-Downloads $apply }
    } finally {
        # A failure or a cancel stops every download in flight; what they
        # received stays to be continued, unless it can never verify.
        Close-DownloadSet $apply $true
        Close-Log
    }
    $progress.Value = 0
    $script:Planned = New-Object 'System.Collections.Generic.List[object]'
    $btnUpdate.Enabled = $false
    Remove-StaleDownloads $root $entries
    Remove-OldBackups $root $batchId
    if ($script:Installing) {
        Complete-Install $root $version
    } elseif ($script:PlanWhole) {
        Set-Status "Update completed. Client matches patch $version. Ready to play."
    } else {
        # The elements after the refused one were never checked.
        Set-Status ($script:PartUpdated -f $version)
    }
}

# Puts a verified file in place in one step; the file it replaces moves into
# the backup tree, which, like the target, is never reached through a link.
function Install-Download($job, $apply) {
    $root = $apply.Root
    $batchId = $apply.BatchId
    # With mirrors, which host served the file (none did for one held whole already).
    $from = if ($job.Stores.Count -gt 1 -and $null -ne $job.Response) { ' from ' + ([Uri]$job.Store).Authority } else { '' }
    Write-Log "download $($job.Entry.path): $($job.Entry.size) bytes in $($job.Started.Elapsed.TotalSeconds.ToString('0.000', [Globalization.CultureInfo]::InvariantCulture)) s$from"
    # A link may have appeared while the download ran: the way to the target,
    # whose path the run checked as it began, is walked again (Safe-Entry's
    # form of the path, for its message).
    $target = $apply.Targets[$job.Index - 1]
    $path = $job.Entry.path.Replace('\', '/')
    Assert-NoLink $apply.Top $path.Split('/') $path
    # Only the file that was verified is put in place, never what took its name.
    if (-not (Test-FileAt $job.File $job.Temp)) {
        $job.Discard = $true
        throw "Download refused: the temporary file of $($job.Entry.path) was replaced while it downloaded; nothing installed."
    }
    $job.File.Dispose()
    $job.File = $null
    if ([IO.File]::Exists($target)) {
        $backupSegments = @($script:BackupFolderName, $batchId) + $job.Entry.path.Split('/')
        $backupPath = $backupSegments -join '/'
        Assert-NoLink $root $backupSegments $backupPath
        $backup = [IO.Path]::Combine($root, ($backupSegments -join [IO.Path]::DirectorySeparatorChar))
        $backupFolder = [IO.Path]::GetDirectoryName($backup)
        if (-not [IO.Directory]::Exists($backupFolder)) {
            [void][IO.Directory]::CreateDirectory($backupFolder)
            Assert-NoLink $root $backupSegments $backupPath
        }
        [IO.File]::Replace($job.Temp, $target, $backup, $true)
        Write-Log "backup $($job.Entry.path) to $backup"
    } else {
        [IO.File]::Move($job.Temp, $target)
    }
    Write-Log "install $($job.Entry.path)"
}

