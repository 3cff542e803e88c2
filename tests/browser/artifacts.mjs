// Where the browser tests leave what a person may want to look at
// (screenshots): build/test-artifacts/, or OMBRIX_TEST_ARTIFACTS.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS = process.env.OMBRIX_TEST_ARTIFACTS || path.resolve(here, '..', '..', 'build', 'test-artifacts');

export function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}
