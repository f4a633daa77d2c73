// Opens Orvello Camera in headless Chromium as a web page would: lists the
// cameras, calls getUserMedia, draws a frame to a canvas and saves it as a
// PNG. Chromium is driven over its DevTools pipe (fds 3 and 4), so nothing
// beyond node and the system's Chromium is needed.
//
//   node chromium-camera.mjs <chromium> <png out> <seconds to hold>
//
// Prints one line of JSON with what the page saw, then keeps the camera
// open for the given seconds, closes it and prints "closed". Exit status 0
// when the camera gave a frame, 1 otherwise.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [chromiumPath, pngPath, holdText] = process.argv.slice(2);
if (!chromiumPath || !pngPath || !/^[0-9]+$/.test(holdText ?? '')) {
    console.error('usage: node chromium-camera.mjs <chromium> <png out> <seconds to hold>');
    process.exit(2);
}
const holdSeconds = Number(holdText);

const profile = mkdtempSync(join(tmpdir(), 'orvello-chromium-'));
process.on('exit', () => rmSync(profile, { recursive: true, force: true }));
const page = join(profile, 'camera.html');
writeFileSync(page, '<!doctype html><title>Orvello Camera check</title>\n');

const browser = spawn(chromiumPath, [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--use-fake-ui-for-media-stream', '--remote-debugging-pipe',
    `--user-data-dir=${profile}`, 'about:blank',
], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
let browserLog = '';
browser.stderr.on('data', (chunk) => { browserLog = (browserLog + chunk).slice(-4000); });

const fail = (message) => {
    console.log(JSON.stringify({ error: message }));
    console.error(browserLog);
    browser.kill('SIGKILL');
    process.exit(1);
};
const overall = setTimeout(() => fail('Chromium did not finish within 300 s'), 300_000);
browser.on('exit', (code, signal) => {
    if (!finished) fail(`Chromium exited early (${code ?? signal})`);
});
let finished = false;

// DevTools protocol messages are JSON, each ended by a NUL byte.
let nextId = 1;
const pending = new Map();
let received = '';
browser.stdio[4].on('data', (chunk) => {
    received += chunk.toString('utf8');
    let end;
    while ((end = received.indexOf('\0')) >= 0) {
        const message = JSON.parse(received.slice(0, end));
        received = received.slice(end + 1);
        const waiter = pending.get(message.id);
        if (waiter) {
            pending.delete(message.id);
            if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
            else waiter.resolve(message.result);
        }
    }
});
const send = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject, method });
    browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
});

const readCamera = `(async () => {
    const wanted = 'Orvello Camera';
    let stream = await navigator.mediaDevices.getUserMedia({ video: true });
    let cameras = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput');
    const camera = cameras.find((d) => d.label.startsWith(wanted));
    if (!camera) return { labels: cameras.map((d) => d.label), error: 'no camera named ' + wanted };
    stream.getTracks().forEach((t) => t.stop());
    stream = await navigator.mediaDevices.getUserMedia({
        video: { deviceId: { exact: camera.deviceId }, width: { ideal: 1920 }, height: { ideal: 1080 } } });
    const track = stream.getVideoTracks()[0];
    const video = document.createElement('video');
    video.muted = true;
    video.srcObject = stream;
    await video.play();
    // The writer sends its idle frame until it has noticed the reader.
    await new Promise((done) => setTimeout(done, 4000));
    await new Promise((done) => video.requestVideoFrameCallback(done));
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext('2d').drawImage(video, 0, 0);
    window.orvelloStream = stream;
    const settings = track.getSettings();
    return { labels: cameras.map((d) => d.label), track: track.label, width: settings.width,
             height: settings.height, frameRate: settings.frameRate,
             videoWidth: video.videoWidth, videoHeight: video.videoHeight,
             png: canvas.toDataURL('image/png') };
})()`;

try {
    const { targetInfos } = await send('Target.getTargets');
    const target = targetInfos.find((t) => t.type === 'page');
    if (!target) fail('Chromium opened no page');
    const { sessionId } = await send('Target.attachToTarget', { targetId: target.targetId, flatten: true }, undefined);
    await send('Page.enable', {}, sessionId);
    await send('Page.navigate', { url: `file://${page}` }, sessionId);
    for (let i = 0; i < 600; ++i) {
        const { result } = await send('Runtime.evaluate', { expression: 'document.readyState + location.protocol', returnByValue: true }, sessionId);
        if (result.value === 'completefile:') break;
        await new Promise((done) => setTimeout(done, 100));
    }
    const { result, exceptionDetails } = await send('Runtime.evaluate',
        { expression: readCamera, awaitPromise: true, returnByValue: true }, sessionId);
    if (exceptionDetails) fail(`the page failed: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    const seen = result.value;
    if (seen.error) fail(`${seen.error}; cameras: ${JSON.stringify(seen.labels)}`);
    writeFileSync(pngPath, Buffer.from(seen.png.replace(/^data:image\/png;base64,/, ''), 'base64'));
    delete seen.png;
    console.log(JSON.stringify(seen));

    await new Promise((done) => setTimeout(done, holdSeconds * 1000));
    await send('Runtime.evaluate', { expression: 'window.orvelloStream.getTracks().forEach((t) => t.stop())' }, sessionId);
    console.log('closed');
    finished = true;
    clearTimeout(overall);
    await send('Browser.close').catch(() => {});
    setTimeout(() => { browser.kill('SIGKILL'); process.exit(0); }, 5000).unref();
    browser.on('exit', () => process.exit(0));
} catch (error) {
    fail(String(error.message ?? error));
}
