; The installer of the Windows program, made with NSIS by scripts/windows.sh:
;   makensis -DPROGRAMA=<conector.exe> -DSALIDA=<installer.exe> windows/instalador.nsi
; Installs into Program Files with a Start-menu shortcut and, as an option
; (chosen by default), the start at sign-in; registers an uninstaller. The
; uninstaller removes the program, the shortcut and the start at sign-in
; and leaves the user's settings (%APPDATA%\Forjadex-Conector) alone.
; /S installs or uninstalls silently.
Unicode true
Target amd64-unicode
!include "x64.nsh"
!include "LogicLib.nsh"

!ifndef PROGRAMA | SALIDA
  !error "uso: makensis -DPROGRAMA=conector.exe -DSALIDA=instalador.exe instalador.nsi"
!endif
!define NOMBRE "Conector Forjadex"
!define VERSION "2.0.0"
!define CLAVE_DESINSTALAR "Software\Microsoft\Windows\CurrentVersion\Uninstall\ForjadexConector"
!define CLAVE_RUN "Software\Microsoft\Windows\CurrentVersion\Run"
!define VALOR_RUN "Forjadex Conector"

Name "${NOMBRE}"
OutFile "${SALIDA}"
InstallDir "$PROGRAMFILES64\Forjadex Conector"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails nevershow
VIProductVersion "2.0.0.0"
VIAddVersionKey "ProductName" "${NOMBRE}"
VIAddVersionKey "FileDescription" "Instalador del ${NOMBRE}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Forjadex"
VIAddVersionKey "LegalCopyright" "Forjadex"

Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "El ${NOMBRE} necesita Windows de 64 bits." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Section "${NOMBRE}" SecPrograma
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "/oname=conector.exe" "${PROGRAMA}"
  WriteUninstaller "$INSTDIR\desinstalar.exe"
  SetShellVarContext all
  CreateShortCut "$SMPROGRAMS\${NOMBRE}.lnk" "$INSTDIR\conector.exe"
  WriteRegStr HKLM "${CLAVE_DESINSTALAR}" "DisplayName" "${NOMBRE}"
  WriteRegStr HKLM "${CLAVE_DESINSTALAR}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${CLAVE_DESINSTALAR}" "Publisher" "Forjadex"
  WriteRegStr HKLM "${CLAVE_DESINSTALAR}" "DisplayIcon" '"$INSTDIR\conector.exe"'
  WriteRegStr HKLM "${CLAVE_DESINSTALAR}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${CLAVE_DESINSTALAR}" "UninstallString" '"$INSTDIR\desinstalar.exe"'
  WriteRegStr HKLM "${CLAVE_DESINSTALAR}" "QuietUninstallString" '"$INSTDIR\desinstalar.exe" /S'
  WriteRegDWORD HKLM "${CLAVE_DESINSTALAR}" "NoModify" 1
  WriteRegDWORD HKLM "${CLAVE_DESINSTALAR}" "NoRepair" 1
SectionEnd

; The program registers its own start at sign-in (the same value its page
; switches on and off), so both always agree.
Section "Arrancar al iniciar sesión" SecArranque
  ExecWait '"$INSTDIR\conector.exe" --instalar-servicio' $0
  ${If} $0 != 0
    DetailPrint "No se pudo activar el arranque al iniciar sesión ($0)"
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetRegView 64
  ; A running program holds its file: it is removed at the next restart.
  Delete /REBOOTOK "$INSTDIR\conector.exe"
  Delete "$INSTDIR\desinstalar.exe"
  RMDir /REBOOTOK "$INSTDIR"
  SetShellVarContext all
  Delete "$SMPROGRAMS\${NOMBRE}.lnk"
  DeleteRegValue HKCU "${CLAVE_RUN}" "${VALOR_RUN}"
  DeleteRegKey HKLM "${CLAVE_DESINSTALAR}"
  ; The user's settings and log (%APPDATA%\Forjadex-Conector) stay.
SectionEnd
