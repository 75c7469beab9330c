' Scans a feeder batch with VORN Acquiro and prints each page's size and depth.
'
'   cscript //nologo scan.vbs
'
' Needs the registered component (VXACQ14N.DLL, with VXPOLYVALN.DLL) and the
' script helper shipped beside this script (VORNSCRIPTHELPER.DLL), which gives
' the script a window for the TWAIN session and reads the page hand-over block.
' Events come through WScript.ConnectObject where the host supports it, and
' through the helper where it does not (Wine's cscript).
Option Explicit

Const ICAP_PIXELTYPE = &H101
Const ICAP_XRESOLUTION = &H1118
Const TWPT_GRAY = 1
Const CAPABILITY_SET = 1

Dim scanner, helper, pages
pages = 0
Set scanner = CreateObject("VORNAcquiro.VORNAcquiro")
Set helper = CreateObject("VORN.ScriptHelper")

' --- events ------------------------------------------------------------------
Sub Scan_AcquirePageEvent(handover)
    Dim bitmap
    pages = pages + 1
    bitmap = helper.HandoverBitmap(handover)
    WScript.Echo "page " & pages & ": " & helper.BitmapWidth(bitmap) & " x " & _
        helper.BitmapHeight(bitmap) & " pixels, " & helper.BitmapBitsPerPixel(bitmap) & " bits per pixel"
End Sub

' Where the host binds no events, the helper calls this class's methods instead.
Class ScanEvents
    Public Sub Scan_AcquirePageEvent(handover)
        OnPage handover
    End Sub
End Class
Sub OnPage(handover)
    Scan_AcquirePageEvent handover
End Sub

On Error Resume Next
WScript.ConnectObject scanner, "Scan_"
If Err.Number <> 0 Then
    Err.Clear
    helper.ConnectObject scanner, New ScanEvents, "Scan_"
End If
On Error GoTo 0

' --- session and sources --------------------------------------------------------
scanner.ManName = "VORN"
scanner.ProdFamily = "Examples"
scanner.Version = "1.0"
scanner.AppName = "scan.vbs"
scanner.InitSession helper.NewWindow()

Dim i
WScript.Echo scanner.SourceCount & " source(s):"
For i = 0 To scanner.SourceCount - 1
    WScript.Echo "  " & scanner.SourceName(i) & " (" & scanner.ManufacturerName(i) & ")"
Next
scanner.AcquireSourceName = scanner.SourceName(0)
WScript.Echo "selected: " & scanner.SelectedSourceName

' --- resolution and pixel type ------------------------------------------------------
' A capability holder asks the source for the current value, takes the new one
' through its one-value view and sends it back.
Const GETCURRENT = 3
Sub SetOneValue(capId, value, what)
    Dim cap, one, v
    On Error Resume Next
    Set cap = CreateObject("VORNTwainCapability.VORNTwainCapability")
    cap.CapInfo.Capability = capId
    scanner.GetCapability2 cap, GETCURRENT
    Set one = cap.CapOneValue
    Set v = one.OneValCapValue
    v.Value = value
    Set one.OneValCapValue = v
    scanner.SetCapability2 cap, CAPABILITY_SET
    If Err.Number <> 0 Then
        WScript.Echo what & ": not set (" & Err.Number & " " & Err.Description & ")"
    Else
        Set v = Nothing
        scanner.GetCapability2 cap, GETCURRENT
        WScript.Echo what & ": set, the source reports " & cap.CapOneValue.OneValCapValue.Value
    End If
    On Error GoTo 0
End Sub
SetOneValue ICAP_XRESOLUTION, 200, "resolution 200 dpi"
SetOneValue ICAP_PIXELTYPE, TWPT_GRAY, "pixel type gray"

' --- the batch -------------------------------------------------------------------------
scanner.Acquire 0
WScript.Echo pages & " page(s) scanned"
helper.DisconnectAll
scanner.EndSession
