; The queue-display installer for Windows x86-64 (NSIS 3), made by scripts/build-windows:
;   makensis -DVERSION=0.1.0 -DSTAGE=<the zip's folder> -DOUTFILE=<setup.exe> installer.nsi
;
; A per-machine install under Program Files with a Start-menu entry; "Start at sign-in" (a shortcut
; in the Startup folder of every user) is an option. The configuration folder of the user who
; installs, %APPDATA%\queue-display, is made with config.ini from the sample unless it has one.
; The uninstaller leaves that configuration unless asked to remove it.
;
; Silent use:
;   queue-display-<version>-windows-x86_64-setup.exe /S [/STARTATSIGNIN] [/D=C:\path]
;   "%ProgramFiles%\queue-display\uninstall.exe" /S [/REMOVECONFIG]

; A 64-bit installer (Debian's wine64 runs no 32-bit program; the display is 64-bit anyway).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "x64.nsh"

!ifndef VERSION
  !error "VERSION is not defined"
!endif
!ifndef STAGE
  !error "STAGE (the folder of the files to install) is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "queue-display-${VERSION}-windows-x86_64-setup.exe"
!endif

!define APP "queue-display"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
InstallDirRegKey HKLM "Software\${APP}" "InstallDir"
BrandingText "${APP} ${VERSION}"

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP}.exe"
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "queue-display" SecMain
  SectionIn RO
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\${APP}.exe"
  WriteRegStr HKLM "Software\${APP}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP}.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The configuration folder the display reads (%APPDATA%\queue-display), with the sample.
  SetShellVarContext current
  CreateDirectory "$APPDATA\${APP}"
  ${IfNot} ${FileExists} "$APPDATA\${APP}\config.ini"
    CopyFiles /SILENT "$INSTDIR\config.ini.sample" "$APPDATA\${APP}\config.ini"
  ${EndIf}
  SetShellVarContext all
SectionEnd

Section /o "Start at sign-in" SecStartup
  SetShellVarContext all
  CreateShortcut "$SMSTARTUP\${APP}.lnk" "$INSTDIR\${APP}.exe"
SectionEnd

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${APP} needs 64-bit Windows."
    Abort
  ${EndIf}
  SetRegView 64
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/STARTATSIGNIN" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecStartup}
  ${EndIf}
FunctionEnd

Section "un.queue-display" UnSecMain
  SectionIn RO
  SetShellVarContext all
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$SMSTARTUP\${APP}.lnk"
  RMDir /r "$INSTDIR\plugins"
  RMDir /r "$INSTDIR\qml"
  RMDir /r "$INSTDIR\fonts"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\${APP}.exe"
  Delete "$INSTDIR\qt.conf"
  Delete "$INSTDIR\config.ini.sample"
  Delete "$INSTDIR\README-windows.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\${APP}"
SectionEnd

; Not chosen unless asked (ticked on the page, or /REMOVECONFIG): the configuration stays.
Section /o "un.Remove the configuration (%APPDATA%\queue-display)" UnSecConfig
  SetShellVarContext current
  RMDir /r "$APPDATA\${APP}"
SectionEnd

Function un.onInit
  SetRegView 64
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVECONFIG" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${UnSecConfig}
  ${EndIf}
FunctionEnd
