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
        <source>Camera access is not available. Please add your user to the video group or allow it in your desktop's privacy settings.</source>
        <translation>Kein Zugriff auf die Kamera. Bitte füge deinen Benutzer der Gruppe video hinzu oder erlaube den Zugriff in den Datenschutzeinstellungen deines Desktops.</translation>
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
        <source>The settings could not be saved.</source>
        <translation>Die Einstellungen konnten nicht gespeichert werden.</translation>
    </message>
    <message>
        <source>Could not switch to %@</source>
        <translation>Wechsel zu %@ nicht möglich</translation>
    </message>
    <message>
        <source>The chosen camera is not connected.</source>
        <translation>Die gewählte Kamera ist nicht angeschlossen.</translation>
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
        <source>No private runtime directory (XDG_RUNTIME_DIR): the virtual camera cannot be published</source>
        <translation>Kein privates Laufzeitverzeichnis (XDG_RUNTIME_DIR): die virtuelle Kamera kann nicht veröffentlicht werden</translation>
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
        <source>Please allow the camera extension in the system's authorization prompt. If no prompt appears, check that a polkit authentication agent is running.</source>
        <translation>Bitte erlaube die Kameraerweiterung in der Autorisierungsabfrage des Systems. Erscheint keine Abfrage, prüfe, ob ein polkit-Authentifizierungsagent läuft.</translation>
    </message>
    <message>
        <source>Please confirm uninstallation in the system's authorization prompt.</source>
        <translation>Bitte bestätige die Deinstallation in der Autorisierungsabfrage des Systems.</translation>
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
        <source>Request completed. Please check the user service io.orvello.MiranoApp.Extension or your startup applications.</source>
        <translation>Anfrage abgeschlossen. Bitte prüfe den Benutzerdienst io.orvello.MiranoApp.Extension oder deine Autostart-Programme.</translation>
    </message>
    <message>
        <source>Activation failed: %@</source>
        <translation>Aktivierung fehlgeschlagen: %@</translation>
    </message>
    <message>
        <source>Uninstallation failed: %@</source>
        <translation>Deinstallation fehlgeschlagen: %@</translation>
    </message>
    <message>
        <source>Automatic capture</source>
        <translation>Automatische Aufnahme</translation>
    </message>
    <message>
        <source>Preview</source>
        <translation>Vorschau</translation>
    </message>
    <message>
        <source>Settings...</source>
        <translation>Einstellungen...</translation>
    </message>
    <message>
        <source>Launch at login</source>
        <translation>Beim Anmelden starten</translation>
    </message>
    <message>
        <source>Quit Orvello</source>
        <translation>Orvello beenden</translation>
    </message>
    <message>
        <source>General</source>
        <translation>Allgemein</translation>
    </message>
    <message>
        <source>Tracking</source>
        <translation>Tracking</translation>
    </message>
    <message>
        <source>Effects</source>
        <translation>Effekte</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>Camera</source>
        <translation>Kamera</translation>
    </message>
    <message>
        <source>The preview turns your camera on and stops when you close this window.</source>
        <translation>Die Vorschau schaltet deine Kamera ein und endet, wenn du dieses Fenster schließt.</translation>
    </message>
    <message>
        <source>Uninstall virtual camera?</source>
        <translation>Virtuelle Kamera deinstallieren?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Uninstall</source>
        <translation>Deinstallieren</translation>
    </message>
    <message>
        <source>Orvello Camera will be removed: its user service stops and no longer starts at login. The Orvello app and your physical camera will remain available. Apps using Orvello Camera may need to be reopened.</source>
        <translation>Orvello Camera wird entfernt: Ihr Benutzerdienst wird beendet und startet nicht mehr bei der Anmeldung. Die Orvello-App und deine physische Kamera bleiben verfügbar. Apps, die Orvello Camera verwenden, müssen eventuell neu geöffnet werden.</translation>
    </message>
    <message>
        <source>Virtual Linux camera</source>
        <translation>Virtuelle Linux-Kamera</translation>
    </message>
    <message>
        <source>Uninstall camera</source>
        <translation>Kamera deinstallieren</translation>
    </message>
    <message>
        <source>Register camera</source>
        <translation>Kamera registrieren</translation>
    </message>
    <message>
        <source>Capture</source>
        <translation>Aufnahme</translation>
    </message>
    <message>
        <source>Your webcam only turns on when an app uses Orvello Camera.</source>
        <translation>Deine Webcam schaltet sich nur ein, wenn eine App Orvello Camera verwendet.</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Camera source</source>
        <translation>Kameraquelle</translation>
    </message>
    <message>
        <source>Looking for cameras...</source>
        <translation>Suche nach Kameras...</translation>
    </message>
    <message>
        <source>Face tracking</source>
        <translation>Gesichtsverfolgung</translation>
    </message>
    <message>
        <source>Framing</source>
        <translation>Bildausschnitt</translation>
    </message>
    <message>
        <source>Upper third places your eyes one third below the top edge, like a classic portrait. Center keeps them in the middle of the frame.</source>
        <translation>„Oberes Drittel“ setzt deine Augen ein Drittel unter den oberen Bildrand, wie bei einem klassischen Porträt. „Mitte“ hält sie in der Mitte des Bildes.</translation>
    </message>
    <message>
        <source>Zoom</source>
        <translation>Zoom</translation>
    </message>
    <message>
        <source>Smoothing</source>
        <translation>Glättung</translation>
    </message>
    <message>
        <source>Eye line</source>
        <translation>Augenlinie</translation>
    </message>
    <message>
        <source>Center</source>
        <translation>Mitte</translation>
    </message>
    <message>
        <source>Upper third</source>
        <translation>Oberes Drittel</translation>
    </message>
    <message>
        <source>Background</source>
        <translation>Hintergrund</translation>
    </message>
    <message>
        <source>Blur background</source>
        <translation>Hintergrund weichzeichnen</translation>
    </message>
    <message>
        <source>Strength</source>
        <translation>Stärke</translation>
    </message>
    <message>
        <source>Eye contact</source>
        <translation>Blickkontakt</translation>
    </message>
    <message>
        <source>When you look at the screen, your eyelids drop slightly. This gently opens your eyes and lifts your gaze toward the camera. It fades out when you blink or turn your head.</source>
        <translation>Wenn du auf den Bildschirm schaust, senken sich deine Lider ein wenig. Diese Einstellung öffnet deine Augen sanft und hebt deinen Blick zur Kamera. Sie blendet sich aus, wenn du blinzelst oder den Kopf drehst.</translation>
    </message>
    <message>
        <source>Keep eyes open</source>
        <translation>Augen offen halten</translation>
    </message>
    <message>
        <source>Image</source>
        <translation>Bild</translation>
    </message>
    <message>
        <source>Mirroring also changes what others see, so text behind you appears reversed.</source>
        <translation>Die Spiegelung ändert auch, was andere sehen: Text hinter dir erscheint spiegelverkehrt.</translation>
    </message>
    <message>
        <source>Mirror image</source>
        <translation>Bild spiegeln</translation>
    </message>
    <message>
        <source>Brightness</source>
        <translation>Helligkeit</translation>
    </message>
    <message>
        <source>Contrast</source>
        <translation>Kontrast</translation>
    </message>
    <message>
        <source>Saturation</source>
        <translation>Sättigung</translation>
    </message>
    <message>
        <source>Warmth</source>
        <translation>Wärme</translation>
    </message>
    <message>
        <source>Reset colors</source>
        <translation>Farben zurücksetzen</translation>
    </message>
    <message>
        <source>Stay in frame. Effortlessly.</source>
        <translation>Immer im Bild. Ganz mühelos.</translation>
    </message>
    <message>
        <source>Face detection runs locally on your computer. No account, no cloud, no telemetry.</source>
        <translation>Die Gesichtserkennung läuft lokal auf deinem Computer. Kein Konto, keine Cloud, keine Telemetrie.</translation>
    </message>
    <message>
        <source>Version</source>
        <translation>Version</translation>
    </message>
    <message>
        <source>Website</source>
        <translation>Website</translation>
    </message>
    <message>
        <source>Troubleshooting</source>
        <translation>Fehlersuche</translation>
    </message>
    <message>
        <source>Finds out why a program does not see Orvello Camera, with the fix for each step.</source>
        <translation>Findet heraus, warum ein Programm Orvello Camera nicht sieht, mit der Lösung für jeden Schritt.</translation>
    </message>
    <message>
        <source>Run check</source>
        <translation>Prüfung starten</translation>
    </message>
    <message>
        <source>Camera check</source>
        <translation>Kameraprüfung</translation>
    </message>
    <message>
        <source>Why a program does not see Orvello Camera</source>
        <translation>Warum ein Programm Orvello Camera nicht sieht</translation>
    </message>
    <message>
        <source>One line per step between Orvello and the programs that read Orvello Camera. The report is in English so that you can paste it into a bug report.</source>
        <translation>Eine Zeile je Schritt zwischen Orvello und den Programmen, die Orvello Camera lesen. Der Bericht ist englisch, damit du ihn in einen Fehlerbericht einfügen kannst.</translation>
    </message>
    <message>
        <source>Check again</source>
        <translation>Erneut prüfen</translation>
    </message>
    <message>
        <source>Copy</source>
        <translation>Kopieren</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>Copied to the clipboard.</source>
        <translation>In die Zwischenablage kopiert.</translation>
    </message>
    <message>
        <source>Checking...</source>
        <translation>Wird geprüft...</translation>
    </message>
    <message>
        <source>Every step is fine.</source>
        <translation>Alle Schritte sind in Ordnung.</translation>
    </message>
    <message>
        <source>Some steps need attention: each PROBLEM line ends with its fix.</source>
        <translation>Einige Schritte brauchen Aufmerksamkeit: Jede PROBLEM-Zeile endet mit ihrer Lösung.</translation>
    </message>
</context>
</TS>
