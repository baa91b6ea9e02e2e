// Prints, as one JSON array, what Node's URL makes of every entry of a URL
// corpus file (the format of url_corpus.txt).
'use strict';
const fs = require('fs');

const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];
const out = [];
for (const line of fs.readFileSync(process.argv[2], 'utf8').split('\n')) {
  if (line === '' || line.startsWith('-- ')) {
    continue;
  }
  const tab = line.indexOf('\t');
  const input = tab < 0 ? line : line.slice(0, tab);
  const base = tab < 0 ? undefined : line.slice(tab + 1);
  const entry = {input, base: base === undefined ? null : base};
  try {
    const url = base === undefined ? new URL(input) : new URL(input, base);
    for (const f of fields) {
      entry[f] = url[f];
    }
  } catch (e) {
    entry.failure = true;
  }
  out.push(entry);
}
process.stdout.write(JSON.stringify(out));
