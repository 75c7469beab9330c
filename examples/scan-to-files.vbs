' Scans a feeder batch straight to image files with VORN Acquiro and prints
' each file as AcquireMultiEvent reports it. By default the source writes one
' TIFF file per page (file transfer); the arguments choose another way:
'
'   cscript //nologo scan-to-files.vbs [folder [mode [format [pixel type [dpi [one]]]]]]
'
'   mode        file, memory (the component saves the strips as they arrive)
'               or native (the component saves each page's bitmap)
'   format      a FileFormatCode: 3 TIFF, 10 JPEG, 68 TIFF Group 4, ...
'   pixel type  bw, gray or rgb (1, 8 or 24 bits per pixel)
'   dpi         the resolution to ask the source for
'   one         "one": every page into one file of a format that holds several
'
' Needs the registered component (VXACQ14N.DLL, with VXPOLYVALN.DLL) and the
' script helper shipped beside this script (VORNSCRIPTHELPER.DLL), which gives
' the script a window for the TWAIN session. Events come through
' WScript.ConnectObject where the host supports it, and through the helper where
' it does not (Wine's cscript).
Option Explicit

Const ICAP_PIXELTYPE = &H101
Const ICAP_XRESOLUTION = &H1118
Const CAPABILITY_SET = 1
Const GETCURRENT = 3

Dim scanner, helper, fso, folder, files
files = 0
Set fso = CreateObject("Scripting.FileSystemObject")
Function Arg(i, default)
    If WScript.Arguments.Count > i Then Arg = WScript.Arguments(i) Else Arg = default
End Function
folder = Arg(0, fso.GetParentFolderName(WScript.ScriptFullName))
Dim mode, format, pixelType, dpi, oneFile
mode = Arg(1, "file")
format = CLng(Arg(2, "3"))
pixelType = Arg(3, "")
dpi = CLng(Arg(4, "0"))
oneFile = Arg(5, "") = "one"
Set scanner = CreateObject("VORNAcquiro.VORNAcquiro")
Set helper = CreateObject("VORN.ScriptHelper")

' --- events ------------------------------------------------------------------
Sub Scan_AcquireMultiEvent(page, fileName, finished)
    If finished Then
        files = files + 1
        WScript.Echo "page " & page & ": " & fileName & " (" & fso.GetFile(fileName).Size & " bytes)"
    End If
End Sub

' Where the host binds no events, the helper calls this class's methods instead.
Class ScanEvents
    Public Sub Scan_AcquireMultiEvent(page, fileName, finished)
        OnFile page, fileName, finished
    End Sub
End Class
Sub OnFile(page, fileName, finished)
    Scan_AcquireMultiEvent page, fileName, finished
End Sub

On Error Resume Next
WScript.ConnectObject scanner, "Scan_"
If Err.Number <> 0 Then
    Err.Clear
    helper.ConnectObject scanner, New ScanEvents, "Scan_"
End If
On Error GoTo 0

' --- session, source and the batch ------------------------------------------------
scanner.ManName = "VORN"
scanner.ProdFamily = "Examples"
scanner.Version = "1.0"
scanner.AppName = "scan-to-files.vbs"
scanner.InitSession helper.NewWindow()
scanner.AcquireSourceName = scanner.SourceName(0)
WScript.Echo "selected: " & scanner.SelectedSourceName

' --- pixel type and resolution ----------------------------------------------
' A capability holder asks the source for the current value, takes the new one
' through its one-value view and sends it back.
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
        WScript.Echo what & ": set"
    End If
    On Error GoTo 0
End Sub

Dim bits, name
bits = 1
Select Case pixelType
    Case "bw": SetOneValue ICAP_PIXELTYPE, 0, "pixel type black and white"
    Case "gray": SetOneValue ICAP_PIXELTYPE, 1, "pixel type gray": bits = 8
    Case "rgb": SetOneValue ICAP_PIXELTYPE, 2, "pixel type RGB": bits = 24
End Select
If dpi > 0 Then SetOneValue ICAP_XRESOLUTION, dpi, "resolution " & dpi & " dpi"

' --- the batch ---------------------------------------------------------------
Select Case mode
    Case "memory": scanner.FastTransferMode = 2
    Case "native": scanner.FastTransferMode = 4
    Case Else: scanner.FastTransferMode = 1
End Select
scanner.FastFormat = format
scanner.FastBitsPerPixel = bits
scanner.FastUsePreferredBufferSize = True
scanner.EnableAcquireMultiEvent = True
If format = 10 Or format = 21 Or format = 23 Then name = "page.jpg" Else name = "page.tif"
scanner.AcquireMulti fso.BuildPath(folder, name), 0, oneFile
WScript.Echo files & " file(s) written to " & folder
helper.DisconnectAll
scanner.EndSession
