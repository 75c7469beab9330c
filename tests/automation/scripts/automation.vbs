' The component under VBScript: creation by ProgID, defaults, errors, put-ref,
' a session on the helper's window, a batch through the helper's events and a
' batch straight to files.
Option Explicit
Dim failures, pages, tags, widths, stopAfter
failures = 0 : pages = 0 : tags = "" : widths = ""

Sub Check(cond, what)
    If cond Then
        WScript.Echo "ok   " & what
    Else
        WScript.Echo "FAIL " & what
        failures = failures + 1
    End If
End Sub

Dim o, helper
Set o = CreateObject("VORNAcquiro.VORNAcquiro")
Set helper = CreateObject("VORN.ScriptHelper")
Check o.EnableMethodErrors = True, "EnableMethodErrors is on after creation"
Check o.FastTransferMode = 2 And o.FastBitsPerPixel = 1, "fast settings defaults"
Check o.StopFeedPages = False, "StopFeedPages is off"

Dim r
On Error Resume Next
r = o.InitSession(0)
Check Err.Number = 20013, "InitSession(0) raises 20013 (got " & Err.Number & ")"
Check Err.Description = "VORN Error: Invalid parameter passed", "error text: " & Err.Description
Check Err.Source = "VORNAcquiro.VORNAcquiro.140", "error source: " & Err.Source
Err.Clear
o.SaveTemplate "x.tpl"
Check Err.Number = 20013, "SaveTemplate without a session raises 20013 (got " & Err.Number & ")"
Err.Clear
On Error GoTo 0
o.EnableMethodErrors = False
r = o.InitSession(0)
Check r = 20013, "with errors off InitSession(0) answers 20013 (got " & r & ")"
o.EnableMethodErrors = True

' Set on a property that has only a put: the component retries the put-ref as a put.
Dim pv, fr
Set pv = CreateObject("VORNPolyval.VORNPolyval")
Set fr = CreateObject("twFrame.twFrame")
fr.RightMargin = 8.5
Set pv.ObjectValue = fr
Check pv.ObjectValue.RightMargin = 8.5, "Set pv.ObjectValue = frame"

' A capability view given an object that is not a Polyval value raises 20013.
Dim holder, en
Set holder = CreateObject("VORNTwainCapability.VORNTwainCapability.140")
holder.CapInfo.ConType = 4
Set en = holder.CapEnum
en.EnumItemType = 5
en.EnumNumOfItems = 2
On Error Resume Next
Set en.EnumCapValue(0) = holder
Check Err.Number = 20013, "EnumCapValue given a capability object raises 20013 (got " & Err.Number & ")"
Check Err.Description = "VORN Error: Invalid parameter passed", "its text: " & Err.Description
Err.Clear
On Error GoTo 0

' A value the item's kind cannot take (a text that is no number, Null, a
' number past 32 bits, an array) raises 20013, and the TWTY_INT32 item keeps
' its value.
Dim item, bad, badName, i
en.EnumItemType = 2
Set item = CreateObject("VORNPolyval.VORNPolyval")
item.ValueType = 5
item.Value = 42
Set en.EnumCapValue(0) = item
bad = Array("abc", Null, 1E+12, Array(1, 2))
badName = Array("a text", "Null", "1E+12", "an array")
For i = 0 To 3
    item.Value = bad(i)
    On Error Resume Next
    Set en.EnumCapValue(0) = item
    Check Err.Number = 20013, "EnumCapValue given " & badName(i) & " raises 20013 (got " & Err.Number & ")"
    Err.Clear
    On Error GoTo 0
    Check en.EnumCapValue(0).LongValue = 42, "the item keeps 42 after " & badName(i)
Next
item.Value = "43"
Set en.EnumCapValue(0) = item
Check en.EnumCapValue(0).LongValue = 43, "a number in a text is taken: " & en.EnumCapValue(0).LongValue

Dim hwnd
hwnd = helper.NewWindow()
Check o.InitSession(hwnd) = 0, "InitSession on the helper's window"
Check o.SourceCount >= 1, "SourceCount " & o.SourceCount
Check o.SourceName(0) = "VORN Virtual Scanner", "SourceName(0) " & o.SourceName(0)
Check o.SelectedManufacturerName = "VORN Testing", "SelectedManufacturerName"

Sub OnPage(handle)
    pages = pages + 1
    tags = tags & helper.HandoverTag(handle) & helper.HandoverSize(handle) & " "
    widths = widths & helper.BitmapWidth(helper.HandoverBitmap(handle)) & " "
    If pages = stopAfter Then o.StopFeedPages = True
End Sub

' Wine's VBScript has no GetRef: events reach the methods of a class instance.
Class PageEvents
    Public Sub Scan_AcquirePageEvent(handle)
        OnPage handle
    End Sub
End Class
Check helper.ConnectObject(o, New PageEvents, "Scan_") = 1, "connect AcquirePageEvent"
stopAfter = 0
Check o.Acquire(0) = 0, "Acquire answers 0"
Check pages = 3, "three pages (got " & pages & ")"
Check tags = "vorn24 vorn24 vorn24 ", "hand-over blocks: " & tags
Check widths = "40 40 40 ", "bitmap widths: " & widths

pages = 0 : stopAfter = 1
o.EnableMethodErrors = False
r = o.Acquire(0)
Check pages = 1, "StopFeedPages in the first event ends the batch (got " & pages & ")"
o.StopFeedPages = False
o.EnableMethodErrors = True
helper.DisconnectAll

' Straight to files without events: native pages saved whole by the component;
' this source offers no memory transfer, which is refused.
Dim fso, base, f
Set fso = CreateObject("Scripting.FileSystemObject")
base = fso.BuildPath(fso.GetSpecialFolder(2), "vornvbs.tif")
For r = 1 To 3
    f = fso.BuildPath(fso.GetSpecialFolder(2), "vornvbs000" & r & ".tif")
    If fso.FileExists(f) Then fso.DeleteFile f
Next
o.FastTransferMode = 4
o.FastFormat = 3
o.FastBitsPerPixel = 24
Check o.AcquireMulti(base, 0, False) = 0, "AcquireMulti in native mode answers 0"
For r = 1 To 3
    f = fso.BuildPath(fso.GetSpecialFolder(2), "vornvbs000" & r & ".tif")
    Check fso.FileExists(f), "page file " & r & " written"
    If fso.FileExists(f) Then
        Check fso.GetFile(f).Size > 40 * 30 * 3, "page file " & r & " holds the page (" & fso.GetFile(f).Size & " bytes)"
        fso.DeleteFile f
    End If
Next
o.FastTransferMode = 2
On Error Resume Next
o.AcquireMulti base, 0, False
Check Err.Number = 20566, "AcquireMulti in memory mode raises 20566 here (got " & Err.Number & ")"
Err.Clear
o.AcquireMulti "", 0, False
Check Err.Number = 20013, "AcquireMulti of an empty name raises 20013 (got " & Err.Number & ")"
On Error GoTo 0

' The configuration search over two user configurations; the helper answers its
' dialog with "OK to All" and carries FastConfigEvent to a class method.
Dim work, configs, cfg
work = fso.GetSpecialFolder(2) & "\vornvbsearch"
If Not fso.FolderExists(work) Then fso.CreateFolder work
configs = ""
Class ConfigEvents
    Public Sub Scan_FastConfigEvent(view)
        configs = configs & view.TransferMode & "/" & view.FileFormat & "/" & view.BitsPerPixel & " "
    End Sub
End Class
Check helper.ConnectObject(o, New ConfigEvents, "Scan_") = 1, "connect FastConfigEvent"
o.EnableFastConfigEvent = True
o.UserFastConfigsCount = 2
Check o.UserFastConfigsCount = 2, "two user configurations"
Set cfg = o.UserFastConfigs(0)
cfg.TransferMode = 4 : cfg.FileFormat = 10 : cfg.BitsPerPixel = 24
Set cfg = o.UserFastConfigs(1)
cfg.TransferMode = 4 : cfg.FileFormat = 6 : cfg.BitsPerPixel = 24
helper.AnswerDialogs "Test Scanner Configuration", 1000
Check o.FindFastConfig(work, 0, 24, 1) = 0, "FindFastConfig answers 0"
Check helper.StopAnswering() = 1, "one dialog, answered OK to All"
Check configs = "4/10/24 4/6/24 ", "FastConfigEvent for each test: " & configs
Check o.FastConfigsResultCount = 2, "two results (got " & o.FastConfigsResultCount & ")"
Check o.FastConfigsResult(1).FileFormat = 6 And o.FastConfigsResult(1).Success, "the second result"
Check o.BestFastConfig.TransferMode = 4, "the best configuration is native"
Check o.BestFastConfig.RequiredTime <= o.FastConfigsResult(0).RequiredTime And _
      o.BestFastConfig.RequiredTime <= o.FastConfigsResult(1).RequiredTime, "the best is the fastest"
On Error Resume Next
Set cfg = o.FastConfigsResult(2)
Check Err.Number = 20013, "FastConfigsResult(2) raises 20013 (got " & Err.Number & ")"
Err.Clear
On Error GoTo 0
helper.DisconnectAll
fso.DeleteFolder work, True

' Dropping an object with an open session ends it; a new one opens freely.
Set o = Nothing
Set o = CreateObject("VORNAcquiro.VORNAcquiro.140")
Check o.InitSession(hwnd) = 0, "a new session after the last one was dropped"
Check o.EndSession() = 0, "EndSession"

If failures = 0 Then WScript.Echo "PASS" Else WScript.Echo failures & " FAILED"
WScript.Quit failures
