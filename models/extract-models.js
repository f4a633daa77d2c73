#!/usr/bin/env node
// Lays out the three model files the vision layer loads:
//
//   node extract-models.js <node_modules> <output directory>
//
// face_detection_short_range.tflite and selfie_segmentation_landscape.tflite
// are plain files in their packages. face_landmark.tflite is packed with
// other files into face_mesh_solution_packed_assets.data; the package's
// loader script lists each packed file with its start and end offset. The
// offsets are validated before any byte is copied, and every model written
// must carry the TensorFlow Lite file identifier.
'use strict';

const fs = require('fs');
const path = require('path');

function fail(message) {
  console.error(`extract-models: ${message}`);
  process.exit(1);
}

function checkModel(bytes, name) {
  if (bytes.length < 8 || bytes.toString('latin1', 4, 8) !== 'TFL3') {
    fail(`${name} is not a TensorFlow Lite model`);
  }
}

// The packed-file table: the JSON object passed to loadPackage(...).
function readPackedTable(loaderPath) {
  const source = fs.readFileSync(loaderPath, 'utf8');
  const marker = 'loadPackage(';
  const at = source.lastIndexOf(marker);
  if (at < 0) fail(`no file table in ${loaderPath}`);
  const start = at + marker.length;
  // The table is one JSON object: find its matching closing brace.
  let depth = 0;
  let inString = false;
  let end = -1;
  for (let i = start; i < source.length; ++i) {
    const c = source[i];
    if (inString) {
      if (c === '\\') ++i;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === '{') ++depth;
    else if (c === '}' && --depth === 0) { end = i + 1; break; }
  }
  if (end < 0) fail(`unterminated file table in ${loaderPath}`);
  let table;
  try {
    table = JSON.parse(source.slice(start, end));
  } catch (error) {
    fail(`unreadable file table in ${loaderPath}: ${error.message}`);
  }
  if (!table || !Array.isArray(table.files)) fail(`no file list in ${loaderPath}`);
  return table;
}

function extractPacked(dataPath, loaderPath, wantedName) {
  const table = readPackedTable(loaderPath);
  const data = fs.readFileSync(dataPath);
  if (table.remote_package_size !== undefined && table.remote_package_size !== data.length) {
    fail(`${dataPath} is ${data.length} bytes, the loader expects ${table.remote_package_size}`);
  }
  const matches = table.files.filter((f) => f && typeof f.filename === 'string' &&
                                            path.posix.basename(f.filename) === wantedName);
  if (matches.length !== 1) fail(`expected one ${wantedName} in ${loaderPath}, found ${matches.length}`);
  const { start, end } = matches[0];
  if (!Number.isSafeInteger(start) || !Number.isSafeInteger(end) || start < 0 || end <= start ||
      end > data.length) {
    fail(`invalid offsets ${start}..${end} for ${wantedName} in a ${data.length}-byte package`);
  }
  return data.subarray(start, end);
}

function writeAtomically(directory, name, bytes) {
  checkModel(bytes, name);
  const target = path.join(directory, name);
  if (fs.existsSync(target) && fs.readFileSync(target).equals(bytes)) return;
  const temporary = `${target}.tmp-${process.pid}`;
  fs.writeFileSync(temporary, bytes);
  fs.renameSync(temporary, target);
  console.log(`extract-models: wrote ${target} (${bytes.length} bytes)`);
}

function main() {
  const [modules, output] = process.argv.slice(2);
  if (!modules || !output) fail('usage: extract-models.js <node_modules> <output directory>');
  const mediapipe = path.join(modules, '@mediapipe');
  fs.mkdirSync(output, { recursive: true });

  writeAtomically(output, 'face_detection_short_range.tflite',
                  fs.readFileSync(path.join(mediapipe, 'face_detection', 'face_detection_short_range.tflite')));
  writeAtomically(output, 'selfie_segmentation_landscape.tflite',
                  fs.readFileSync(path.join(mediapipe, 'selfie_segmentation',
                                            'selfie_segmentation_landscape.tflite')));
  const mesh = path.join(mediapipe, 'face_mesh');
  writeAtomically(output, 'face_landmark.tflite',
                  extractPacked(path.join(mesh, 'face_mesh_solution_packed_assets.data'),
                                path.join(mesh, 'face_mesh_solution_packed_assets_loader.js'),
                                'face_landmark.tflite'));
}

main();
