// Checks the Modeler element template: it is valid against the Zeebe
// element-template schema, and applying it to a sample diagram with the
// command-line applier gives a service task with the job type, the retries
// and the config header, under the element's own ID.
//   node check.mjs [template]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { validateZeebe } from '@bpmn-io/element-templates-validator';

const here = dirname(fileURLToPath(import.meta.url));
const templatePath = process.argv[2] || join(here, '..', 'quillon-http-task.json');
const template = JSON.parse(readFileSync(templatePath, 'utf8'));

let failed = 0;
function check(what, ok, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'}  ${what}${ok || !detail ? '' : ': ' + detail}`);
  if (!ok) failed = 1;
}

const result = validateZeebe(template);
check('the template is valid against the Zeebe element-template schema', result.valid,
  JSON.stringify(result.errors, null, 1));

// The validator must see a broken template: one without a binding type.
const broken = structuredClone(template);
delete broken.properties[0].binding.type;
check('a broken template is refused', !validateZeebe(broken).valid);

const property = (type, key) => template.properties.find(p =>
  p.binding.type === type && (p.binding.property === key || p.binding.key === key));

const dir = mkdtempSync(join(tmpdir(), 'quillon-modeler-'));
try {
  const out = join(dir, 'applied.bpmn');
  const cli = join(here, 'node_modules', 'element-templates-cli', 'bin', 'cli.js');
  execFileSync(process.execPath, [ cli, '--diagram', join(here, 'sample.bpmn'), '--template', templatePath,
    '--element', 'Task_Order', '--output', out ], { stdio: 'inherit' });
  const xml = readFileSync(out, 'utf8');
  const unescape = s => s.replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n)))
    .replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
  const attr = (tag, name) => {
    const m = tag.match(new RegExp(`\\s${name}="([^"]*)"`));
    return m ? unescape(m[1]) : undefined;
  };

  const task = xml.match(/<bpmn:serviceTask\b[^>]*>[\s\S]*?<\/bpmn:serviceTask>/);
  check('the task becomes a service task', task !== null);
  const body = task ? task[0] : '';
  const open = body.match(/^<bpmn:serviceTask\b[^>]*>/)?.[0] || '';
  check('the element ID is kept', attr(open, 'id') === 'Task_Order', attr(open, 'id'));
  check('the flows still reach it', /sourceRef="Start_1" targetRef="Task_Order"/.test(xml) &&
    /<bpmn:incoming>Flow_1<\/bpmn:incoming>/.test(body));

  const definition = body.match(/<zeebe:taskDefinition\b[^>]*>/)?.[0] || '';
  check('the job type is the template\'s', attr(definition, 'type') === property('zeebe:taskDefinition', 'type').value,
    definition);
  check('the retries are the template\'s',
    attr(definition, 'retries') === property('zeebe:taskDefinition', 'retries').value, definition);

  const header = body.match(/<zeebe:header\b[^>]*key="config"[^>]*>/)?.[0] || '';
  const config = attr(header, 'value');
  check('the config header is the template\'s sample', config === property('zeebe:taskHeader', 'config').value,
    header);
  let parsed;
  try {
    parsed = JSON.parse(config);
  } catch (e) {
    parsed = undefined;
  }
  check('the config header is a JSON object with a url', parsed !== undefined && typeof parsed.url === 'string');
} finally {
  rmSync(dir, { recursive: true, force: true });
}

console.log(failed ? 'modeler template: FAILED' : 'modeler template: ok');
process.exit(failed);
