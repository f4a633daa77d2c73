<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en_US">
<context>
    <name>Orvello</name>
    <message>
        <source>Ready</source>
        <translation>Bereit</translation>
    </message>
    <message>
        <source>Starting camera...</source>
        <translation>Kamera wird gestartet...</translation>
    </message>
    <message>
        <source>Camera access is not available. Please allow it in System Settings.</source>
        <translation>Kein Zugriff auf die Kamera. Bitte erlaube ihn in den Systemeinstellungen.</translation>
    </message>
    <message>
        <source>Camera access was denied.</source>
        <translation>Der Kamerazugriff wurde verweigert.</translation>
    </message>
    <message>
        <source>No usable camera available.</source>
        <translation>Keine nutzbare Kamera verfügbar.</translation>
    </message>
    <message>
        <source>Could not start the camera.</source>
        <translation>Die Kamera konnte nicht gestartet werden.</translation>
    </message>
    <message>
        <source>Camera running</source>
        <translation>Kamera läuft</translation>
    </message>
    <message>
        <source>Camera switched to %@</source>
        <translation>Kamera gewechselt zu %@</translation>
    </message>
    <message>
        <source>Connected to virtual camera</source>
        <translation>Mit virtueller Kamera verbunden</translation>
    </message>
    <message>
        <source>Camera stopped</source>
        <translation>Kamera gestoppt</translation>
    </message>
    <message>
        <source>Paused</source>
        <translation>Pausiert</translation>
    </message>
    <message>
        <source>Virtual camera in use</source>
        <translation>Virtuelle Kamera in Verwendung</translation>
    </message>
    <message>
        <source>Preview active</source>
        <translation>Vorschau aktiv</translation>
    </message>
    <message>
        <source>Ready - camera off</source>
        <translation>Bereit – Kamera aus</translation>
    </message>
    <message>
        <source>Camera extension missing or needs an update</source>
        <translation>Kameraerweiterung fehlt oder benötigt ein Update</translation>
    </message>
    <message>
        <source>Requesting installation...</source>
        <translation>Installation wird angefordert...</translation>
    </message>
    <message>
        <source>Requesting uninstallation...</source>
        <translation>Deinstallation wird angefordert...</translation>
    </message>
    <message>
        <source>Please allow the camera extension in System Settings under General &gt; Login Items &amp; Extensions &gt; Camera Extensions. On older macOS versions, check Privacy &amp; Security.</source>
        <translation>Bitte erlaube die Kameraerweiterung in den Systemeinstellungen unter Allgemein &gt; Anmeldeobjekte &amp; Erweiterungen &gt; Kameraerweiterungen. Prüfe auf älteren macOS-Versionen Datenschutz &amp; Sicherheit.</translation>
    </message>
    <message>
        <source>Please confirm uninstallation in the macOS system dialog.</source>
        <translation>Bitte bestätige die Deinstallation im Systemdialog von macOS.</translation>
    </message>
    <message>
        <source>Virtual camera activated successfully.</source>
        <translation>Virtuelle Kamera erfolgreich aktiviert.</translation>
    </message>
    <message>
        <source>Virtual camera uninstalled successfully.</source>
        <translation>Virtuelle Kamera erfolgreich deinstalliert.</translation>
    </message>
    <message>
        <source>Activation requires a restart.</source>
        <translation>Die Aktivierung erfordert einen Neustart.</translation>
    </message>
    <message>
        <source>Uninstallation will complete after a restart.</source>
        <translation>Die Deinstallation wird nach einem Neustart abgeschlossen.</translation>
    </message>
    <message>
        <source>Request completed. Please check the status in System Settings.</source>
        <translation>Anfrage abgeschlossen. Bitte prüfe den Status in den Systemeinstellungen.</translation>
    </message>
    <message>
        <source>Activation failed: %@</source>
        <translation>Aktivierung fehlgeschlagen: %@</translation>
    </message>
    <message>
        <source>Uninstallation failed: %@</source>
        <translation>Deinstallation fehlgeschlagen: %@</translation>
    </message>
</context>
</TS>
