// Checks orvel-schemas and orvel-codec together: the schema document is valid JSON Schema
// 2020-12 (ajv), every named definition is a type that orvel-codec answers, and what
// orvel-codec writes for a type validates against that type's schema.
//   node check_tools.js <orvel-schemas> <orvel-codec> <third_party dir>
'use strict';
const { spawnSync } = require('child_process');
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

const schemas = spawnSync(schemasBin, [], { encoding: 'utf8' });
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
for (const name of names) {
  const validate = ajv.getSchema('contract#/$defs/' + name);
  if (!validate) {
    fail(name + ': no schema');
    continue;
  }
  let checked = false;
  for (const probe of probes) {
    const r = codec([name], probe);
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
    // What either writer wrote reads back to the same value.
    const again = codec([name], lines[0]);
    if (again.status !== 0 || again.stdout.trim() !== lines[0]) {
      fail(`${name}: ${lines[0]} does not read back (${again.stdout.trim()})`);
    }
    const text = codec(['--text', name], lines[0]);
    const back = codec([name], text.stdout);
    if (text.status !== 0 || back.stdout.trim() !== lines[0]) {
      fail(`${name}: text ${text.stdout.trim()} does not read back`);
    }
  }
}

// An unreadable input prints the reader's message on one line and exits 1.
const bad = codec(['ApiError'], '{"code": "NOT_FOUND",\n "message": 5}');
if (bad.status !== 1 || bad.stdout !== 'invalid type: integer `5`, expected a string at line 2 column 13\n') {
  fail('unreadable input: ' + bad.status + ' ' + JSON.stringify(bad.stdout));
}
const fraction = codec(['AccountId'], '1.0');
if (fraction.status !== 1 ||
    fraction.stdout !== 'invalid type: floating point `1.0`, expected i64 at line 1 column 3\n') {
  fail('float for an integer id: ' + fraction.status + ' ' + JSON.stringify(fraction.stdout));
}
const unknown = codec(['NoSuchType'], '{}');
if (unknown.status !== 2) fail('unknown type: exit ' + unknown.status);

if (failures > 0) {
  console.error(failures + ' failure(s)');
  process.exit(1);
}
console.log('checked ' + names.length + ' types');
