// The rows of the project list: a row per project with its Open and Remove
// buttons, the in-row question before a removal, folder paths cut in the
// middle, and the filter field that long lists get.
//
// Rows are built once per list and reused by later re-renders of the same
// screen, so a long list costs its DOM work once, not on every re-render.

import { button, el, textEl } from './dom';

export interface Project {
  id: string;
  displayName?: string | null;
  path?: string | null;
  projectName?: string | null;
  environment?: string | null;
  keyPrefix?: string | null;
  missing?: boolean;
}

export interface ListActions {
  open(p: Project): void;
  askRemove(p: Project): void;
  cancelRemove(p: Project): void;
  confirmRemove(p: Project): void;
}

/** Lists longer than this get a filter field above them. */
export const FILTER_FROM = 9;

export function projectName(p: Project): string {
  return p.displayName || p.path || p.id;
}

/**
 * A folder path on one line, cut in the middle when it does not fit: the last
 * folder name, which tells similar paths apart, stays visible. The full path
 * is the hover title and what assistive technology reads.
 */
export function pathLine(path: string): HTMLElement {
  const line = el('div', { class: 'entry-path', title: path });
  const cut = path.lastIndexOf('/', path.length - 2);
  const head = cut > 0 ? path.slice(0, cut) : '';
  const tail = cut > 0 ? path.slice(cut) : path;
  line.append(
    textEl('span', 'visually-hidden', path),
    el('span', { class: 'path-head', 'aria-hidden': 'true' }, head),
    el('span', { class: 'path-tail', 'aria-hidden': 'true' }, tail),
  );
  return line;
}

function metaLine(p: Project): string {
  return [p.projectName, p.environment, p.keyPrefix].filter((part) => !!part).join(' \u00b7 ');
}

function rowButtons(p: Project, actions: ListActions): HTMLElement {
  const name = projectName(p);
  const open = p.missing
    ? button('primary', 'Folder missing', () => {}, `open:${p.id}`, `Folder missing: ${name}`)
    : button('primary', 'Open', () => actions.open(p), `open:${p.id}`, `Open ${name}`);
  open.disabled = !!p.missing;
  const remove = button('quiet', 'Remove', () => actions.askRemove(p), `remove:${p.id}`, `Remove ${name}`);
  return el('div', { class: 'entry-buttons' }, open, remove);
}

/** The question a row asks before its project (and saved key) goes. Cancel is the default. */
function confirmation(p: Project, actions: ListActions): HTMLElement {
  const name = projectName(p);
  const questionId = `remove-question-${p.id}`;
  const question = textEl(
    'p',
    'confirm-question',
    `Remove ${name} from your projects? Its saved key will be deleted from this computer.`,
  );
  question.id = questionId;
  const cancel = button('quiet', 'Cancel', () => actions.cancelRemove(p), `cancel-remove:${p.id}`);
  const remove = button(
    'danger',
    'Remove',
    () => actions.confirmRemove(p),
    `confirm-remove:${p.id}`,
    `Remove ${name}`,
  );
  return el(
    'div',
    { class: 'confirm', role: 'group', 'aria-labelledby': questionId },
    question,
    el('div', { class: 'entry-buttons' }, cancel, remove),
  );
}

function row(p: Project, confirming: boolean, actions: ListActions): HTMLLIElement {
  const text = el(
    'div',
    { class: 'entry-text' },
    textEl('div', 'entry-name', p.displayName ?? ''),
    pathLine(p.path ?? ''),
    textEl('div', 'entry-meta', metaLine(p)),
  );
  const classes = ['entry', p.missing ? 'missing' : '', confirming ? 'confirming' : ''].filter(Boolean);
  return el(
    'li',
    { class: classes.join(' '), 'data-id': p.id },
    text,
    confirming ? confirmation(p, actions) : rowButtons(p, actions),
  );
}

/** Rows put in at once; the rest follow in slices, so the first ones show at once. */
const FIRST_ROWS = 40;
const ROWS_PER_SLICE = 400;
/** From this length on, rows out of view skip layout (see style.css). */
const LONG_LIST = 200;

interface Built {
  projects: Project[];
  confirming: string | null;
  rows: HTMLLIElement[];
  list: HTMLUListElement;
}

let cache: Built | null = null;

function appendInSlices(built: Built, from: number): void {
  if (built.list.childElementCount !== from) return; // finished by finishList meanwhile
  const end = Math.min(built.rows.length, from + (from === 0 ? FIRST_ROWS : ROWS_PER_SLICE));
  built.list.append(...built.rows.slice(from, end));
  if (end < built.rows.length) setTimeout(() => cache === built && appendInSlices(built, end), 0);
}

/** Puts in the rows still to come, now: before something is placed and scrolled to below the list. */
export function finishList(): void {
  if (cache) cache.list.append(...cache.rows.slice(cache.list.childElementCount));
}

/**
 * The list element for these projects: built once, then reused while the
 * same list is on screen; only rows whose question opened or closed change.
 */
export function listElement(
  projects: Project[],
  confirming: string | null,
  actions: ListActions,
): { list: HTMLUListElement; rows: HTMLLIElement[] } {
  if (cache && cache.projects === projects) {
    if (cache.confirming !== confirming) {
      const before = cache.confirming;
      cache.rows = cache.rows.map((r, i) => {
        const id = projects[i].id;
        if (id !== before && id !== confirming) return r;
        const fresh = row(projects[i], id === confirming, actions);
        fresh.hidden = r.hidden;
        if (r.parentNode) r.replaceWith(fresh);
        return fresh;
      });
      cache.confirming = confirming;
    }
    return cache;
  }
  const list = el('ul', { class: projects.length > LONG_LIST ? 'project-list long' : 'project-list', id: 'project-list' });
  cache = { projects, confirming, rows: projects.map((p) => row(p, p.id === confirming, actions)), list };
  appendInSlices(cache, 0);
  return cache;
}

/** Whether a project matches the filter text (by name or folder, any case). */
export function matches(p: Project, filter: string): boolean {
  const needle = filter.trim().toLocaleLowerCase();
  if (needle === '') return true;
  return (
    (p.displayName ?? '').toLocaleLowerCase().includes(needle) ||
    (p.path ?? '').toLocaleLowerCase().includes(needle)
  );
}

/** Hides the rows that do not match; returns the projects that do. */
export function applyFilter(projects: Project[], list: HTMLLIElement[], filter: string): Project[] {
  const shown: Project[] = [];
  projects.forEach((p, i) => {
    const match = matches(p, filter);
    list[i].hidden = !match;
    if (match) shown.push(p);
  });
  return shown;
}

export function filterStatus(shown: number, total: number, filter: string): string {
  if (filter.trim() === '') return '';
  if (shown === 0) return 'No project matches.';
  return `${shown} of ${total} projects`;
}
