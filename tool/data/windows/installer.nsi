; The Windows installer of orpf, made by scripts/build-windows.sh:
;   makensis -DVERSION=1.0.0 -DSTAGE=<folder> -DOUTFILE=<setup.exe> installer.nsi
; STAGE holds what is installed: orpf.exe, OrvaneRepairProjectFile.exe,
; README.txt and copyright.txt.
;
; It installs for the current user only: into %LOCALAPPDATA%\Programs\orpf,
; with its Start-menu entry, file type and uninstall entry under
; HKEY_CURRENT_USER. A repair tool is run by the person whose file is
; damaged, who may have no administrator's rights; nothing here needs them,
; so no elevation prompt is shown (nor one that Wine would have to answer).
;
; Silent: setup.exe /S [/D=FOLDER] and uninstall.exe /S.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION
  !error "VERSION, STAGE and OUTFILE are defined by scripts/build-windows.sh"
!endif
!ifndef STAGE
  !error "VERSION, STAGE and OUTFILE are defined by scripts/build-windows.sh"
!endif
!ifndef OUTFILE
  !error "VERSION, STAGE and OUTFILE are defined by scripts/build-windows.sh"
!endif

!define NAME "Orvane Project Repair"
!define WINDOW "OrvaneRepairProjectFile.exe"
!define PROGID "orpf.ProjectFile"
!define CLASSES "Software\Classes"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\orpf"
!define SHORTCUT "$SMPROGRAMS\${NAME}.lnk"

Name "${NAME} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\orpf"
; A second install goes where the first one went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "orpf ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} installer"
VIAddVersionKey "LegalCopyright" "2026 orpf maintainers. All rights reserved."

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${WINDOW}"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Tells Explorer that file types changed, so that icons and menus follow.
!macro NotifyAssociations
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
!macroend

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  ; The folder that holds the installation folder (%LOCALAPPDATA%\Programs
  ; on a machine where no program installed per user yet) is recorded when
  ; this install makes it, so that the uninstaller removes it again when it
  ; is left empty.
  ${GetParent} "$INSTDIR" $R1
  ${If} ${FileExists} "$R1\*.*"
    StrCpy $R1 ""
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${STAGE}\orpf.exe"
  File "${STAGE}\${WINDOW}"
  File "${STAGE}\README.txt"
  File "${STAGE}\copyright.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${WINDOW}" "" "$INSTDIR\${WINDOW}" 0 \
    SW_SHOWNORMAL "" "Repair a project file over 4 GiB that other programs cannot open"

  ; The file type: the window opens a project file. The application that
  ; writes .orpf files may own the extension already: then its choice stays,
  ; and the window is offered under "Open with".
  WriteRegStr HKCU "${CLASSES}\${PROGID}" "" "Orvane project file"
  WriteRegStr HKCU "${CLASSES}\${PROGID}\DefaultIcon" "" '"$INSTDIR\${WINDOW}",0'
  WriteRegStr HKCU "${CLASSES}\${PROGID}\shell\open\command" "" '"$INSTDIR\${WINDOW}" "%1"'
  WriteRegStr HKCU "${CLASSES}\.orpf\OpenWithProgids" "${PROGID}" ""
  ; The user's own classes, else the machine's: what HKCR merges on Windows
  ; (Wine's HKCR shows the machine's alone).
  ReadRegStr $0 HKCU "${CLASSES}\.orpf" ""
  ${If} $0 == ""
    ReadRegStr $0 HKLM "${CLASSES}\.orpf" ""
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "${PROGID}"
    WriteRegStr HKCU "${CLASSES}\.orpf" "" "${PROGID}"
  ${EndIf}
  ; "Repair" on every .orpf file, whichever program opens it: the command
  ; line in a console that stays open until a key is pressed, so that its
  ; end message (or the advice of a failure) can be read.
  WriteRegStr HKCU "${CLASSES}\SystemFileAssociations\.orpf\shell\repair" "" "Repair"
  WriteRegStr HKCU "${CLASSES}\SystemFileAssociations\.orpf\shell\repair" "Icon" '"$INSTDIR\${WINDOW}",0'
  WriteRegStr HKCU "${CLASSES}\SystemFileAssociations\.orpf\shell\repair\command" "" \
    '"$SYSDIR\cmd.exe" /c ""$INSTDIR\orpf.exe" repair "%1" & pause"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "orpf maintainers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${WINDOW}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${If} $R1 != ""
    WriteRegStr HKCU "${UNINSTALL_KEY}" "MadeFolder" "$R1"
  ${EndIf}
  SectionGetSize 0 $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  !insertmacro NotifyAssociations
SectionEnd

Section "Uninstall"
  Delete "${SHORTCUT}"
  ; Read before the uninstall entry goes.
  ReadRegStr $R1 HKCU "${UNINSTALL_KEY}" "MadeFolder"

  ; The extension is given back only where it is still this program's.
  ReadRegStr $0 HKCU "${CLASSES}\.orpf" ""
  ${If} $0 == "${PROGID}"
    DeleteRegValue HKCU "${CLASSES}\.orpf" ""
  ${EndIf}
  DeleteRegValue HKCU "${CLASSES}\.orpf\OpenWithProgids" "${PROGID}"
  DeleteRegKey /ifempty HKCU "${CLASSES}\.orpf\OpenWithProgids"
  DeleteRegKey /ifempty HKCU "${CLASSES}\.orpf"
  DeleteRegKey HKCU "${CLASSES}\${PROGID}"
  DeleteRegKey HKCU "${CLASSES}\SystemFileAssociations\.orpf\shell\repair"
  DeleteRegKey /ifempty HKCU "${CLASSES}\SystemFileAssociations\.orpf\shell"
  DeleteRegKey /ifempty HKCU "${CLASSES}\SystemFileAssociations\.orpf"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  !insertmacro NotifyAssociations

  ; The installed files and no others, and the folder only when that left
  ; it empty (not /r): /D= may have named a folder that holds the user's own.
  Delete "$INSTDIR\orpf.exe"
  Delete "$INSTDIR\${WINDOW}"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\copyright.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  ${If} $R1 != ""
    RMDir "$R1"
  ${EndIf}

  ; The window's bug report and its screenshot, which its crash reporter
  ; keeps in a folder of the program's name under %LOCALAPPDATA%: they go
  ; with the program, and so does the folder when nothing else is in it.
  Delete "$LOCALAPPDATA\OrvaneRepairProjectFile\bugreport.txt"
  Delete "$LOCALAPPDATA\OrvaneRepairProjectFile\screenshot.png"
  RMDir "$LOCALAPPDATA\OrvaneRepairProjectFile"
SectionEnd
