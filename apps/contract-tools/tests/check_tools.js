// Checks orvel-schemas and orvel-codec together: the schema document is valid JSON Schema
// 2020-12 (ajv), every named definition is a type that orvel-codec answers, and what
// orvel-codec writes for a type validates against that type's schema.
//   node check_tools.js <orvel-schemas> <orvel-codec> <third_party dir>
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const [schemasBin, codecBin, thirdParty] = process.argv.slice(2);
const Ajv2020 = require(path.join(thirdParty, 'node_modules/ajv/dist/2020')).default;

let failures = 0;
function fail(message) {
  failures += 1;
  console.error('FAIL: ' + message);
}

function codec(args, input) {
  return spawnSync(codecBin, args, { input, encoding: 'utf8' });
}

// Many runs of orvel-codec in one process (--batch): each answer has the status, stdout
// and stderr of the separate run. When the batch itself fails, separate runs name the
// request that broke it.
function codecAll(requests) {
  if (requests.length === 0) return [];
  const input = requests.map((q) => JSON.stringify({ args: q.args, input: q.input }) + '\n');
  const r = spawnSync(codecBin, ['--batch'],
                      { input: input.join(''), encoding: 'utf8', maxBuffer: 1 << 30 });
  const lines = r.status === 0 ? r.stdout.split('\n').filter((l) => l.length > 0) : [];
  if (lines.length === requests.length) return lines.map((l) => JSON.parse(l));
  fail(`batch of ${requests.length} runs: exit ${r.status} ${r.signal || ''}, ` +
       `${lines.length} answers ${r.stderr}`);
  return requests.map((q) => codec(q.args, q.input));
}

const schemas = spawnSync(schemasBin, [], { encoding: 'utf8', maxBuffer: 1 << 30 });
if (schemas.status !== 0) {
  console.error(schemas.stderr);
  process.exit(1);
}
const doc = JSON.parse(schemas.stdout);

// Our integer widths are annotations; ajv need not know them.
const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
if (!ajv.validateSchema(doc)) fail('meta-schema: ' + JSON.stringify(ajv.errors));
if (doc.$schema !== 'https://json-schema.org/draft/2020-12/schema') fail('$schema');
ajv.addSchema(doc, 'contract');

const names = Object.keys(doc.$defs || {});
if (names.length === 0) fail('no $defs');

// Inputs tried for every type; at least one of them usually reads.
const probes = ['null', '{}', '[]', '0', '""', '"00000000-0000-7000-8000-000000000000"'];
const types = [];
for (const name of names) {
  const validate = ajv.getSchema('contract#/$defs/' + name);
  if (!validate) {
    fail(name + ': no schema');
    continue;
  }
  types.push({ name, validate });
}

// Every probe of every type; the first one that reads is checked against the schema.
const probed = codecAll(types.flatMap(({ name }) => probes.map((input) => ({ args: [name], input }))));
const read = [];
types.forEach(({ name, validate }, t) => {
  let checked = false;
  for (let p = 0; p < probes.length; ++p) {
    const probe = probes[p];
    const r = probed[t * probes.length + p];
    if (r.status === 2 || r.status === null) {
      fail(`${name} < ${probe}: exit ${r.status} ${r.stderr}`);
      break;
    }
    const lines = r.stdout.split('\n').filter((l) => l.length > 0);
    if (lines.length !== 1) fail(`${name} < ${probe}: ${lines.length} lines`);
    if (r.status !== 0 || checked) continue;
    checked = true;
    const written = JSON.parse(lines[0]);
    if (!validate(written)) {
      fail(`${name} < ${probe}: output ${lines[0]} does not match its schema: ` +
           JSON.stringify(validate.errors));
    }
    read.push({ name, written: lines[0] });
  }
});

// What either writer wrote reads back to the same value.
const again = codecAll(read.map(({ name, written }) => ({ args: [name], input: written })));
const text = codecAll(read.map(({ name, written }) => ({ args: ['--text', name], input: written })));
const back = codecAll(read.map(({ name }, k) => ({ args: [name], input: text[k].stdout })));
read.forEach(({ name, written }, k) => {
  if (again[k].status !== 0 || again[k].stdout.trim() !== written) {
    fail(`${name}: ${written} does not read back (${again[k].stdout.trim()})`);
  }
  if (text[k].status !== 0 || back[k].stdout.trim() !== written) {
    fail(`${name}: text ${text[k].stdout.trim()} does not read back`);
  }
});

// An unreadable input prints the reader's message on one line and exits 1; the batch
// answers exactly as the separate runs do.
const singles = [
  { args: ['ApiError'], input: '{"code": "NOT_FOUND",\n "message": 5}' },
  { args: ['AccountId'], input: '1.0' },
  { args: ['NoSuchType'], input: '{}' },
  { args: ['--text'], input: '{}' },
];
const [bad, fraction, unknown, usage] = singles.map((q) => codec(q.args, q.input));
if (bad.status !== 1 || bad.stdout !== 'invalid type: integer `5`, expected a string at line 2 column 13\n') {
  fail('unreadable input: ' + bad.status + ' ' + JSON.stringify(bad.stdout));
}
if (fraction.status !== 1 ||
    fraction.stdout !== 'invalid type: floating point `1.0`, expected i64 at line 1 column 3\n') {
  fail('float for an integer id: ' + fraction.status + ' ' + JSON.stringify(fraction.stdout));
}
if (unknown.status !== 2) fail('unknown type: exit ' + unknown.status);
if (usage.status !== 2) fail('no type: exit ' + usage.status);
codecAll(singles).forEach((answer, k) => {
  const separate = [bad, fraction, unknown, usage][k];
  for (const field of ['status', 'stdout', 'stderr']) {
    if (answer[field] !== separate[field]) {
      fail(`batch ${JSON.stringify(singles[k])}: ${field} ${JSON.stringify(answer[field])}, ` +
           `alone ${JSON.stringify(separate[field])}`);
    }
  }
});
const malformed = spawnSync(codecBin, ['--batch'], { input: 'not json\n', encoding: 'utf8' });
if (malformed.status !== 0 || JSON.parse(malformed.stdout).status !== 2) {
  fail('malformed batch line: ' + malformed.status + ' ' + JSON.stringify(malformed.stdout));
}

// Standard input that opens but does not read (a folder) is a failure, not an empty input.
const folder = fs.openSync(__dirname, 'r');
for (const args of [['Empty'], ['--batch']]) {
  const r = spawnSync(codecBin, args, { stdio: [folder, 'pipe', 'pipe'], encoding: 'utf8' });
  if (r.status !== 1 || !r.stderr.includes('standard input cannot be read')) {
    fail(`${args} with unreadable input: exit ${r.status} ${JSON.stringify(r.stderr)}`);
  }
}
fs.closeSync(folder);

if (failures > 0) {
  console.error(failures + ' failure(s)');
  process.exit(1);
}
console.log('checked ' + names.length + ' types');
