// Times Node's URL over the URL corpus (the format of url_corpus.txt) and
// prints nanoseconds per URL, the figure Url::parse is measured against.
'use strict';
const fs = require('fs');

const corpus = process.argv[2];
const entries = [];
for (const line of fs.readFileSync(corpus, 'utf8').split('\n')) {
  if (line === '' || line.startsWith('-- ')) {
    continue;
  }
  const tab = line.indexOf('\t');
  entries.push(tab < 0 ? [line, undefined] : [line.slice(0, tab), line.slice(tab + 1)]);
}

// Entries Node refuses are timed with the cost of the exception it throws; the
// second figure leaves them out.
const parsing = entries.filter(([input, base]) => {
  try {
    return base === undefined ? new URL(input) : new URL(input, base);
  } catch (e) {
    return false;
  }
});

let sink = 0;
function pass(list) {
  for (const [input, base] of list) {
    try {
      const url = base === undefined ? new URL(input) : new URL(input, base);
      sink += url.href.length;
    } catch (e) {
      sink += 1;
    }
  }
}

function time(list, label) {
  for (let i = 0; i < 2000; ++i) {
    pass(list);
  }
  const rounds = 20000;
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; ++i) {
    pass(list);
  }
  const ns = Number(process.hrtime.bigint() - start) / (rounds * list.length);
  console.log(`node ${process.version} URL, ${label} (${list.length}): ${ns.toFixed(1)} ns per URL ` +
              `(new URL + href, checksum ${sink % 1000})`);
}

time(entries, 'all corpus entries');
time(parsing, 'entries that parse');
