#!/usr/bin/env node
// Runs s3rver (an S3-compatible server that keeps objects and their headers
// in a folder) on 127.0.0.1 for tests, with one bucket, and writes every
// object it stores or deletes, in the order it did so, to an events file:
// one JSON line {"event":"ObjectCreated:Put","key":"..."} each.
// Announces itself in a ready file {"port","pid"} and stays until SIGTERM,
// SIGINT or until its parent process goes away.
//
//   node s3server.js --directory DIR --bucket NAME --events FILE --ready-file FILE
'use strict';
const fs = require('fs');
const S3rver = require('s3rver');

function option(name) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0 || i + 1 >= process.argv.length) {
    console.error(`s3server.js: --${name} is required`);
    process.exit(2);
  }
  return process.argv[i + 1];
}

async function main() {
  const directory = option('directory');
  const bucket = option('bucket');
  const events = option('events');
  const ready = option('ready-file');
  fs.mkdirSync(directory, { recursive: true });
  fs.writeFileSync(events, '');
  const server = new S3rver({
    address: '127.0.0.1',
    port: 0,
    directory,
    silent: true,
    configureBuckets: [{ name: bucket }],
  });
  server.on('event', (e) => {
    for (const record of e.Records) {
      fs.appendFileSync(events, JSON.stringify({ event: record.eventName, key: record.s3.object.key }) + '\n');
    }
  });
  const { port } = await server.run();
  // Written whole under another name first, so a reader never sees half of it.
  fs.writeFileSync(`${ready}.part`, JSON.stringify({ port, pid: process.pid }));
  fs.renameSync(`${ready}.part`, ready);

  const parent = process.ppid;
  const stop = () => server.close().finally(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  setInterval(() => { if (process.ppid !== parent) stop(); }, 250);
}

main().catch((err) => {
  console.error(`s3server.js: ${err.stack || err}`);
  process.exit(1);
});
