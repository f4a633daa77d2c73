// Reads a camera in a real browser, as a web page does: lists the cameras,
// opens the named one at 1920x1080 and draws a frame to a canvas, which is
// saved as PNG, then counts the frames it receives for a second. Chromium is driven with playwright-core, Firefox with
// puppeteer-core over WebDriver BiDi; both use the browser installed on the
// system and download nothing. Both reach the camera through the Camera
// portal and PipeWire.
//
//   node read-camera.mjs chromium|firefox --png FILE [--device NAME]
//        [--executable PATH] [--timeout-seconds N]
//
// Prints one JSON object on standard output: the browser's version, the
// camera labels enumerateDevices() gave, the opened track's settings and the
// timings. Exit status 0 when a frame was saved, 1 when something failed
// ("error" in the JSON says what), 2 on a wrong command line.

import { once } from 'node:events';
import { writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';

const usage = 'Usage: node read-camera.mjs chromium|firefox --png FILE [--device NAME] ' +
    '[--executable PATH] [--timeout-seconds N]';

function parseArguments(argv) {
    const options = { device: 'Orvello Camera', timeoutSeconds: 90 };
    const [browser, ...rest] = argv;
    if (browser !== 'chromium' && browser !== 'firefox') {
        return null;
    }
    options.browser = browser;
    for (let i = 0; i < rest.length; i += 2) {
        const value = rest[i + 1];
        if (value === undefined) {
            return null;
        }
        switch (rest[i]) {
        case '--png': options.png = value; break;
        case '--device': options.device = value; break;
        case '--executable': options.executable = value; break;
        case '--timeout-seconds':
            options.timeoutSeconds = Number(value);
            if (!(options.timeoutSeconds > 0)) {
                return null;
            }
            break;
        default: return null;
        }
    }
    return options.png ? options : null;
}

// The page every browser opens: served on loopback, which both browsers
// treat as a secure origin, so getUserMedia is available.
const page = '<!doctype html><meta charset="utf-8"><title>Camera</title>' +
    '<video id="video" muted playsinline></video><canvas id="canvas"></canvas>';

async function servePage() {
    const server = createServer((request, response) => {
        response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        response.end(page);
    });
    server.listen(0, '127.0.0.1');
    await once(server, 'listening');
    return server;
}

// Runs inside the page. Opens the camera labelled `device`, waits for a frame
// that is not blank (a camera's first frames may still be black) and returns
// it as a PNG data URL, with what the page saw on the way.
async function readCameraInPage({ device, frameTimeoutMs }) {
    const started = performance.now();
    const since = () => Math.round(performance.now() - started);
    const result = { timings: {} };

    // Labels are given only once the page may use a camera: a first request
    // without a choice grants that. Chromium lists PipeWire's cameras a
    // moment after the page loaded (it asks the portal then) and until then
    // answers NotFoundError; Firefox asks the portal at this first request.
    // The page tries again for a while, as one that follows 'devicechange'
    // would.
    let first;
    for (let attempt = 1; !first; ++attempt) {
        try {
            first = await navigator.mediaDevices.getUserMedia({ video: true });
            result.permissionAttempts = attempt;
        } catch (error) {
            if (error.name !== 'NotFoundError' || since() > Math.min(15000, frameTimeoutMs)) {
                throw error;
            }
            await new Promise((resolve) => setTimeout(resolve, 100));
        }
    }
    first.getTracks().forEach((track) => track.stop());
    result.timings.permissionMs = since();

    const cameras = (await navigator.mediaDevices.enumerateDevices())
        .filter((entry) => entry.kind === 'videoinput');
    result.cameras = cameras.map((entry) => entry.label);
    const camera = cameras.find((entry) => entry.label === device);
    if (!camera) {
        result.error = `no camera labelled "${device}"`;
        return result;
    }

    const stream = await navigator.mediaDevices.getUserMedia({
        video: { deviceId: { exact: camera.deviceId }, width: { ideal: 1920 }, height: { ideal: 1080 } },
    });
    result.timings.getUserMediaMs = since();
    const track = stream.getVideoTracks()[0];
    const settings = track.getSettings();
    result.track = { label: track.label, width: settings.width, height: settings.height,
        frameRate: settings.frameRate };

    const video = document.getElementById('video');
    video.srcObject = stream;
    await video.play();
    const canvas = document.getElementById('canvas');
    const context = canvas.getContext('2d', { willReadFrequently: true });
    const deadline = performance.now() + frameTimeoutMs;
    let frames = 0;
    try {
        for (;;) {
            await new Promise((resolve) => video.requestVideoFrameCallback(resolve));
            ++frames;
            if (frames === 1) {
                result.timings.firstFrameMs = since();
            }
            canvas.width = video.videoWidth;
            canvas.height = video.videoHeight;
            context.drawImage(video, 0, 0);
            // A blank frame has (nearly) one value everywhere: look at a
            // grid of samples.
            const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
            let low = 255;
            let high = 0;
            const step = Math.max(1, Math.floor(pixels.length / 4 / 4096));
            for (let i = 0; i < pixels.length; i += 4 * step) {
                const luma = (pixels[i] * 3 + pixels[i + 1] * 6 + pixels[i + 2]) / 10;
                low = Math.min(low, luma);
                high = Math.max(high, luma);
            }
            if (high - low > 32) {
                break;
            }
            if (performance.now() > deadline) {
                result.error = `only blank frames for ${frameTimeoutMs} ms`;
                break;
            }
        }
        result.frame = { width: canvas.width, height: canvas.height, framesSeen: frames };
        result.timings.pictureMs = since();
        result.png = canvas.toDataURL('image/png');
        if (!result.error) {
            // The rate the page receives frames at, over the next second.
            const measureStart = performance.now();
            let measured = 0;
            while (performance.now() - measureStart < 1000) {
                await new Promise((resolve) => video.requestVideoFrameCallback(resolve));
                ++measured;
            }
            result.frame.framesPerSecond = Math.round(measured * 10000 / (performance.now() - measureStart)) / 10;
        }
    } finally {
        track.stop();
    }
    return result;
}

// Flags that keep Chromium off the network and away from first-run work.
const chromiumArguments = [
    '--enable-features=WebRtcPipeWireCamera',
    '--use-fake-ui-for-media-stream',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
];

// Firefox takes cameras from PipeWire only with this pref; the second one
// answers the page's camera request without a prompt.
const firefoxPrefs = {
    'media.webrtc.camera.allow-pipewire': true,
    'media.navigator.permission.disabled': true,
    'media.navigator.streams.fake': false,
};

async function openChromium(options) {
    const { chromium } = await import('playwright-core');
    // playwright-core turns Chromium's sandbox off by itself.
    const browser = await chromium.launch({
        executablePath: options.executable ?? '/usr/bin/chromium',
        headless: true,
        args: chromiumArguments,
        // The browser's own messages go to standard error, for the reader
        // of a failure.
        logger: {
            isEnabled: (name) => name === 'browser',
            log: (name, severity, message) => console.error(message),
        },
    });
    const context = await browser.newContext();
    const tab = await context.newPage();
    return {
        version: `Chromium ${browser.version()}`,
        goto: (url) => tab.goto(url),
        evaluate: (fn, argument) => tab.evaluate(fn, argument),
        close: () => browser.close(),
    };
}

async function openFirefox(options) {
    const { default: puppeteer } = await import('puppeteer-core');
    const browser = await puppeteer.launch({
        browser: 'firefox',
        protocol: 'webDriverBiDi',
        executablePath: options.executable ?? '/usr/bin/firefox-esr',
        headless: true,
        extraPrefsFirefox: firefoxPrefs,
    });
    // The browser's own messages go to standard error, for the reader of a
    // failure; standard output carries the report alone.
    browser.process()?.stdout?.pipe(process.stderr);
    browser.process()?.stderr?.pipe(process.stderr);
    const tab = await browser.newPage();
    return {
        version: `Firefox ${(await browser.version()).replace(/^firefox\//i, '')}`,
        goto: (url) => tab.goto(url),
        evaluate: (fn, argument) => tab.evaluate(fn, argument),
        close: () => browser.close(),
    };
}

async function main() {
    const options = parseArguments(process.argv.slice(2));
    if (!options) {
        console.error(usage);
        return 2;
    }

    const report = { browser: options.browser, timings: {} };
    const started = Date.now();
    let server;
    let session;
    const timer = setTimeout(() => {
        report.error = `no frame within ${options.timeoutSeconds} s`;
        console.log(JSON.stringify(report));
        process.exit(1);
    }, options.timeoutSeconds * 1000);
    try {
        server = await servePage();
        session = options.browser === 'chromium' ? await openChromium(options) : await openFirefox(options);
        report.version = session.version;
        report.timings.launchMs = Date.now() - started;
        await session.goto(`http://127.0.0.1:${server.address().port}/`);
        const frameTimeoutMs = Math.max(1000, options.timeoutSeconds * 1000 - (Date.now() - started) - 5000);
        const seen = await session.evaluate(readCameraInPage, { device: options.device, frameTimeoutMs });
        report.cameras = seen.cameras;
        report.track = seen.track;
        report.frame = seen.frame;
        report.permissionAttempts = seen.permissionAttempts;
        Object.assign(report.timings, seen.timings);
        if (seen.error) {
            report.error = seen.error;
        }
        if (seen.png) {
            await writeFile(options.png, Buffer.from(seen.png.replace(/^data:image\/png;base64,/, ''), 'base64'));
            report.png = options.png;
        }
    } catch (error) {
        report.error = String(error?.message ?? error).split('\n')[0];
    } finally {
        clearTimeout(timer);
        await session?.close().catch(() => {});
        server?.close();
    }
    console.log(JSON.stringify(report));
    return report.error || !report.png ? 1 : 0;
}

process.exitCode = await main();
