' Scans a feeder batch straight to image files with VORN Acquiro, one TIFF file
' per page, and prints each file as AcquireMultiEvent reports it.
'
'   cscript //nologo scan-to-files.vbs [output folder]
'
' Needs the registered component (VXACQ14N.DLL, with VXPOLYVALN.DLL) and the
' script helper shipped beside this script (VORNSCRIPTHELPER.DLL), which gives
' the script a window for the TWAIN session. Events come through
' WScript.ConnectObject where the host supports it, and through the helper where
' it does not (Wine's cscript).
Option Explicit

Const FILE_TRANSFER = 1   ' FastTransferMode: the source writes each page's file
Const FORMAT_TIFF = 3     ' FastFormat: TIFF without compression

Dim scanner, helper, fso, folder, files
files = 0
Set fso = CreateObject("Scripting.FileSystemObject")
If WScript.Arguments.Count > 0 Then
    folder = WScript.Arguments(0)
Else
    folder = fso.GetParentFolderName(WScript.ScriptFullName)
End If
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

scanner.FastTransferMode = FILE_TRANSFER
scanner.FastFormat = FORMAT_TIFF
scanner.EnableAcquireMultiEvent = True
scanner.AcquireMulti fso.BuildPath(folder, "page.tif"), 0, False
WScript.Echo files & " file(s) written to " & folder
helper.DisconnectAll
scanner.EndSession
