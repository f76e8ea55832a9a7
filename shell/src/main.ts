// The launcher page: one state value decides what is on screen; every state
// change re-renders the whole screen from it. All text that comes from the
// native side (paths, names, errors, notes) is placed with textContent.

import markUrl from './mark.svg';
import { button, el, errorBox, setError, showError, textEl } from './dom';
import {
  FILTER_FROM,
  applyFilter,
  filterStatus,
  matches,
  projectName,
  finishList,
  listElement,
  type ListActions,
  type Project,
} from './project-list';

// ---------------------------------------------------------------------------
// Types

interface GatewayProject {
  identifier: string;
  name: string;
}

interface KeyCheck {
  bound: boolean;
  projectRequired: boolean;
  projects: GatewayProject[];
  organization: string | null;
}

interface UpdateResult {
  latest: string | null;
  available: boolean;
  url: string | null;
  notes: string | null;
}

/** A dead end the page cannot leave by itself: the sentences and a way to retry. */
interface Failure {
  errors: string[];
  retry: () => void;
}

type State =
  | { kind: 'loading'; failure?: Failure }
  | { kind: 'projects'; projects: Project[] }
  | { kind: 'add-folder'; canGoBack: boolean }
  | { kind: 'sign-in'; path: string; canGoBack: boolean; apiKey?: string; error?: string }
  | {
      kind: 'choose-project';
      path: string;
      apiKey: string;
      check: KeyCheck;
      selected?: string;
      error?: string;
    }
  | { kind: 'starting'; label: string; since: number; failure?: Failure; cancel?: () => void };

type SignIn = Extract<State, { kind: 'sign-in' }>;
type ChooseProject = Extract<State, { kind: 'choose-project' }>;

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { reraduz?: MessageHandler } };
    reraduzConfig?: { makerSite?: string };
  }
}

// ---------------------------------------------------------------------------
// Texts

const NEUTRAL_HINT = 'Paste the key your administrator gave you.';
const INCOMPLETE_HINT = 'That does not look complete yet \u2014 an Ingrove key starts with "qtx_".';
const CHECKING_HINT = 'Checking your key\u2026';
const SLOW_HINT = 'The first open on a machine is the slow one \u2014 later ones are much quicker.';
const PRODUCT = 'Ingrove Reraduz';
const DEFAULT_MAKER_SITE = 'https://ingrove.io';

// ---------------------------------------------------------------------------
// Bridge to the native side

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

async function post(message: Record<string, unknown>): Promise<unknown> {
  const handler = window.webkit?.messageHandlers?.reraduz;
  if (!handler) throw 'The connection to Ingrove Reraduz is not available.';
  let reply: unknown;
  try {
    reply = await handler.postMessage(message);
  } catch (e) {
    throw errorText(e);
  }
  if (typeof reply === 'string') {
    try {
      reply = JSON.parse(reply);
    } catch {
      throw 'Ingrove Reraduz gave an answer the page cannot read.';
    }
  }
  const envelope = reply as Envelope | null;
  if (envelope && typeof envelope === 'object') {
    if (envelope.ok === true) return envelope.value ?? null;
    if (envelope.ok === false) throw errorText(envelope.error ?? '');
  }
  throw 'Ingrove Reraduz gave an answer the page cannot read.';
}

/** Calls one of the program's commands; rejects with the error sentence. */
function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return post({ cmd, args });
}

/** Calls one of the shell's window, dialog or opener operations. */
function shellOp(op: string, args: Record<string, unknown> = {}): Promise<unknown> {
  return post({ op, ...args });
}

/** display_name -> displayName, through nested objects and arrays. */
function camelize(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(camelize);
  if (value !== null && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [key, inner] of Object.entries(value as Record<string, unknown>)) {
      out[key.replace(/_([a-z])/g, (_m, c: string) => c.toUpperCase())] = camelize(inner);
    }
    return out;
  }
  return value;
}

function makerSite(): string {
  const site = window.reraduzConfig?.makerSite;
  if (typeof site === 'string' && isHttps(site)) return site.replace(/\/+$/, '');
  return DEFAULT_MAKER_SITE;
}

function isHttps(address: string): boolean {
  try {
    return new URL(address).protocol === 'https:';
  } catch {
    return false;
  }
}

function windowLabel(projectId: string): string {
  return 'reraduz-' + projectId.slice(0, 8);
}

// ---------------------------------------------------------------------------
// Page state

let state: State = { kind: 'loading' };
let versionText = '';
let update: UpdateResult | null = null;
let tick: ReturnType<typeof setInterval> | null = null;
/** The project whose row asks "remove?", if any. */
let confirmingRemoval: string | null = null;
/** The text in the list's filter field. */
let filterText = '';
/** Why the update link could not be opened, shown in the footer until the next try. */
let updateOpenError: string | null = null;
const root = document.getElementById('root') as HTMLElement;

/** Changes the state and renders it at once, moving focus to the new screen. */
function setState(next: State, belowError?: string): void {
  if (tick !== null) {
    clearInterval(tick);
    tick = null;
  }
  if (next.kind !== 'projects') {
    confirmingRemoval = null;
    filterText = '';
  }
  state = next;
  if (next.kind === 'starting' && !next.failure) {
    tick = setInterval(() => render(false), 1000);
  }
  render(true, belowError);
}

// ---------------------------------------------------------------------------
// Rendering

interface Screen {
  title: string;
  subtitle: string;
  content: Node[];
  /** The control that should have focus when the screen first appears. */
  focus?: HTMLElement | null;
  /** Where an error about this screen goes: after this node (else at the end). */
  errorAfter?: Node;
}

const status = document.getElementById('status');

function render(moveFocus: boolean, belowError?: string): void {
  const active = document.activeElement as HTMLElement | null;
  const hadFocus = !!active && root.contains(active);
  const activeKey = hadFocus ? active.dataset.key : undefined;

  const screen = screenFor(state);
  const column = el(
    'main',
    { class: `screen ${state.kind}` },
    el('div', { class: 'brand' }, el('img', { src: markUrl, alt: '', width: '28', height: '28' }), PRODUCT),
    textEl('h1', '', screen.title),
    textEl('p', 'subtitle', screen.subtitle),
    ...screen.content,
  );
  let error: HTMLElement | null = null;
  if (belowError !== undefined) {
    error = errorBox(belowError);
    if (state.kind === 'projects') finishList();
    if (screen.errorAfter?.parentNode) screen.errorAfter.parentNode.insertBefore(error, screen.errorAfter.nextSibling);
    else column.append(error);
  }
  root.replaceChildren(column);

  if (moveFocus) {
    if (status) status.textContent = state.kind === 'starting' ? `${screen.title}: ${screen.subtitle}` : screen.title;
    if (error) showError(error);
    else screen.focus?.focus();
  } else if (hadFocus) {
    // A re-render of the same screen keeps the control the user was on; when
    // that control is gone, focus goes to the screen's first control, not to
    // the page itself.
    const again = activeKey ? root.querySelector<HTMLElement>(`[data-key="${CSS.escape(activeKey)}"]`) : null;
    (again ?? screen.focus)?.focus();
  }
}

function screenFor(s: State): Screen {
  switch (s.kind) {
    case 'loading':
      return withFailure({ title: 'Starting up', subtitle: 'One moment.', content: [] }, s.failure);
    case 'projects':
      return projectsScreen(s.projects);
    case 'add-folder':
      return addFolderScreen(s);
    case 'sign-in':
      return signInScreen(s);
    case 'choose-project':
      return chooseProjectScreen(s);
    case 'starting':
      return startingScreen(s);
  }
}

function withFailure(screen: Screen, failure: Failure | undefined): Screen {
  if (!failure) return screen;
  const retry = button('primary', 'Try again', failure.retry, 'retry');
  const boxes = failure.errors.map((e) => errorBox(e));
  return {
    ...screen,
    content: [...boxes, el('div', { class: 'actions' }, retry)],
    focus: boxes[0] ?? retry,
  };
}

const listActions: ListActions = {
  open: (p) => void openProject(p),
  askRemove: (p) => {
    confirmingRemoval = p.id;
    render(false);
    root.querySelector<HTMLElement>(`[data-key="${CSS.escape(`cancel-remove:${p.id}`)}"]`)?.focus();
  },
  cancelRemove: (p) => {
    confirmingRemoval = null;
    render(false);
    root.querySelector<HTMLElement>(`[data-key="${CSS.escape(`remove:${p.id}`)}"]`)?.focus();
  },
  confirmRemove: (p) => {
    confirmingRemoval = null;
    render(false);
    void removeProject(p);
  },
};

function projectsScreen(projects: Project[]): Screen {
  const { list, rows: entries } = listElement(projects, confirmingRemoval, listActions);
  const firstOpen = projects.findIndex((p) => !p.missing);
  const add = button(
    'primary',
    'Add a project folder',
    () => setState({ kind: 'add-folder', canGoBack: true }),
    'add',
  );
  const content: Node[] = [list, add, footer()];
  let focus: HTMLElement | null =
    firstOpen >= 0 ? entries[firstOpen].querySelector<HTMLElement>('.entry-buttons button') : add;
  if (projects.length >= FILTER_FROM) {
    const filter = filterField(projects, entries);
    content.unshift(...filter);
    focus = filter[0] as HTMLElement;
  } else {
    applyFilter(projects, entries, '');
  }
  return {
    title: 'Your projects',
    subtitle: 'Choose a project to work on, or add another folder.',
    content,
    focus,
    errorAfter: list,
  };
}

/** The filter field above a long list and the line that says how many match. */
function filterField(projects: Project[], entries: HTMLLIElement[]): Node[] {
  const field = el('input', {
    id: 'filter',
    class: 'filter',
    type: 'text',
    placeholder: 'Filter by name or folder',
    'aria-label': 'Filter projects by name or folder',
    'aria-controls': 'project-list',
    'aria-describedby': 'filter-status',
    autocomplete: 'off',
    spellcheck: 'false',
    'data-key': 'filter',
  });
  field.value = filterText;
  const count = el('p', { id: 'filter-status', class: 'hint filter-status', role: 'status' });
  const apply = () => {
    const shown = applyFilter(projects, entries, filterText);
    count.textContent = filterStatus(shown.length, projects.length, filterText);
  };
  apply();
  field.addEventListener('input', () => {
    filterText = field.value;
    apply();
  });
  field.addEventListener('keydown', (event) => {
    if (event.isComposing) return;
    if (event.key === 'Enter') {
      const shown = projects.filter((p) => matches(p, filterText));
      if (shown.length === 1 && !shown[0].missing) {
        event.preventDefault();
        void openProject(shown[0]);
      }
    } else if (event.key === 'Escape' && field.value !== '') {
      event.preventDefault();
      field.value = '';
      filterText = '';
      apply();
    }
  });
  return [field, count];
}

function footer(): HTMLElement {
  const f = el('footer');
  if (versionText !== '') f.append(textEl('p', 'muted version', `Version ${versionText}`));
  if (update && update.available && update.latest !== null && update.latest !== undefined) {
    const target = update.url;
    const link = button('link', `Version ${update.latest} is available`, () => openUpdate(target), 'update');
    f.append(el('p', { class: 'update' }, link));
    if (update.notes) f.append(textEl('p', 'muted notes', update.notes));
    if (updateOpenError !== null) f.append(errorBox(updateOpenError));
  }
  return f;
}

function addFolderScreen(s: Extract<State, { kind: 'add-folder' }>): Screen {
  const choose = button('primary', 'Choose folder\u2026', () => void chooseFolder(s), 'choose');
  const actions = el('div', { class: 'actions' }, choose);
  if (s.canGoBack) actions.append(button('quiet', 'Back', () => void refresh(), 'back'));
  return {
    title: 'Add a project',
    subtitle: 'Pick the folder you want to work in. Ingrove Reraduz only reads and edits files inside it.',
    content: [actions],
    focus: choose,
  };
}

function signInScreen(s: SignIn): Screen {
  const label = el('label', { for: 'api-key' });
  label.textContent = 'Ingrove API key';
  const input = el('input', {
    id: 'api-key',
    class: 'key',
    type: 'password',
    placeholder: 'qtx_\u2026',
    autocomplete: 'off',
    autocapitalize: 'off',
    autocorrect: 'off',
    spellcheck: 'false',
    'data-key': 'api-key',
  });
  input.value = s.apiKey ?? '';
  const hint = textEl('p', 'hint', NEUTRAL_HINT);
  hint.id = 'key-hint';
  input.setAttribute('aria-describedby', 'key-hint');
  const error = errorBox(s.error ?? '');
  const cont = button('primary', 'Continue', () => void continueSignIn(), 'continue');
  // Coming back after a failed add: the key already passed the check.
  cont.disabled = s.apiKey === undefined;
  const back = button(
    'quiet',
    'Back',
    () => setState({ kind: 'add-folder', canGoBack: s.canGoBack }),
    'back',
  );

  let checking = false;

  input.addEventListener('input', () => {
    const candidate = input.value;
    invoke('key_looks_valid', { candidate }).then(
      (answer) => {
        if (checking) return;
        const looksValid = answer === true;
        cont.disabled = !looksValid;
        hint.textContent = input.value === '' || looksValid ? NEUTRAL_HINT : INCOMPLETE_HINT;
      },
      () => {
        // Not shown: the check on Continue reports real problems.
      },
    );
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.isComposing && !cont.disabled) {
      event.preventDefault();
      void continueSignIn();
    }
  });

  async function continueSignIn(): Promise<void> {
    if (cont.disabled) return;
    const apiKey = input.value;
    checking = true;
    cont.disabled = true;
    setError(error, '');
    hint.textContent = CHECKING_HINT;
    let check: KeyCheck;
    try {
      check = camelize(await invoke('validate_key', { apiKey })) as KeyCheck;
    } catch (e) {
      checking = false;
      if (state !== s) return;
      hint.textContent = NEUTRAL_HINT;
      cont.disabled = false;
      setError(error, errorText(e));
      showError(error);
      return;
    }
    checking = false;
    if (state !== s) return; // the user left this screen meanwhile
    if (check.bound || !check.projectRequired) {
      void addAndOpen({ ...s, apiKey, error: undefined }, s.path, apiKey, null);
    } else {
      setState({ kind: 'choose-project', path: s.path, apiKey, check });
    }
  }

  return {
    title: 'Sign in',
    subtitle: s.path,
    content: [
      label,
      input,
      hint,
      error,
      el('div', { class: 'actions' }, cont, back),
    ],
    // Back after a failed add: the sentence first, the field right before it.
    focus: s.error ? error : input,
  };
}

function chooseProjectScreen(s: ChooseProject): Screen {
  const select = el('select', { id: 'gateway-project', 'aria-label': 'Gateway project', 'data-key': 'project' });
  const first = el('option', { value: '' });
  first.textContent = 'Choose a project\u2026';
  select.append(first);
  for (const p of s.check.projects ?? []) {
    const option = el('option', { value: p.identifier });
    option.textContent = p.name;
    select.append(option);
  }
  select.value = s.selected ?? '';
  // There is no Back button here; after a failure (the folder may have gone
  // meanwhile) the error offers the way back to the list.
  const away = button('link', 'Back to the project list', () => void refresh(), 'leave');
  const error = errorBox(s.error ?? '', away);
  const cont = button(
    'primary',
    'Continue',
    () => {
      const identifier = select.value;
      if (identifier === '') return;
      cont.disabled = true;
      setError(error, '');
      void addAndOpen({ ...s, selected: identifier, error: undefined }, s.path, s.apiKey, identifier);
    },
    'continue',
  );
  cont.disabled = select.value === '';
  select.addEventListener('change', () => {
    cont.disabled = select.value === '';
  });
  const organisation = s.check.organization ?? 'your organisation';
  return {
    title: 'Which project is this?',
    subtitle: `Work in this folder will be recorded against the project you choose, for ${organisation}.`,
    content: [select, error, el('div', { class: 'actions' }, cont)],
    focus: s.error ? error : select,
  };
}

function startingScreen(s: Extract<State, { kind: 'starting' }>): Screen {
  const screen: Screen = { title: 'Opening', subtitle: s.label, content: [] };
  if (s.failure) return withFailure(screen, s.failure);
  screen.content.push(el('div', { class: 'spinner', role: 'progressbar', 'aria-label': 'Working' }));
  const seconds = Math.floor((Date.now() - s.since) / 1000);
  if (seconds >= 3) screen.content.push(textEl('p', 'hint elapsed', `${seconds}s`));
  if (seconds >= 20) screen.content.push(textEl('p', 'hint slow', SLOW_HINT));
  if (s.cancel) {
    const cancel = button('quiet', 'Cancel', s.cancel, 'cancel-open');
    screen.content.push(el('div', { class: 'actions' }, cancel));
    screen.focus = cancel;
  }
  return screen;
}

// ---------------------------------------------------------------------------
// Actions

async function listProjects(): Promise<Project[]> {
  const list = camelize(await invoke('list_projects'));
  return Array.isArray(list) ? (list as Project[]) : [];
}

function showList(projects: Project[], belowError?: string): void {
  if (projects.length === 0) {
    setState({ kind: 'add-folder', canGoBack: false }, belowError);
    return;
  }
  setState({ kind: 'projects', projects }, belowError);
  // For the start-up measurement in bench/: the list in the document, then on screen.
  if (performance.getEntriesByName('reraduz:list-shown').length === 0) {
    performance.mark('reraduz:list-shown');
    requestAnimationFrame(() => setTimeout(() => performance.mark('reraduz:list-painted')));
  }
}

/**
 * Lists the projects and shows them. Resolves with the error sentence when
 * the list could not be read (the screen stays as it is), otherwise null.
 * A list that arrives after the user has moved on is not shown.
 */
async function refresh(): Promise<string | null> {
  const at = state;
  let projects: Project[];
  try {
    projects = await listProjects();
  } catch (e) {
    return errorText(e);
  }
  if (state === at) showList(projects);
  return null;
}

async function startPage(): Promise<void> {
  const error = await refresh();
  if (error !== null && state.kind === 'loading') {
    setState({ kind: 'loading', failure: { errors: [error], retry: () => void startPage() } });
  }
}

async function fetchVersionAndUpdate(): Promise<void> {
  try {
    const v = await invoke('app_version');
    versionText = typeof v === 'string' ? v : '';
  } catch {
    versionText = '';
  }
  if (state.kind === 'projects') render(false);
  try {
    const u = (await invoke('check_for_update')) as UpdateResult | null;
    update = u && typeof u === 'object' ? u : null;
  } catch {
    update = null;
  }
  if (state.kind === 'projects') render(false);
}

function openUpdate(url: string | null): void {
  const target = url !== null && isHttps(url) ? url : makerSite() + '/download.html';
  const hadError = updateOpenError !== null;
  updateOpenError = null;
  if (hadError && state.kind === 'projects') render(false);
  shellOp('opener.openUrl', { url: target }).catch((e) => {
    updateOpenError = `Your browser could not be opened (${errorText(e)}). The new version is at ${target}`;
    if (state.kind !== 'projects') return;
    render(false);
    const box = root.querySelector<HTMLElement>('footer .error');
    if (box) showError(box);
  });
}

async function chooseFolder(s: Extract<State, { kind: 'add-folder' }>): Promise<void> {
  let path: unknown;
  try {
    path = await shellOp('dialog.pickFolder', { title: 'Choose a project folder' });
  } catch {
    return;
  }
  if (typeof path !== 'string' || path === '' || state !== s) return;
  setState({ kind: 'sign-in', path, canGoBack: s.canGoBack });
}

async function removeProject(p: Project): Promise<void> {
  try {
    await invoke('remove_project', { id: p.id });
  } catch {
    return;
  }
  await refresh();
}

/** `back` is the screen Continue was pressed on, as it should look after a failure. */
async function addAndOpen(
  back: SignIn | ChooseProject,
  path: string,
  apiKey: string,
  identifier: string | null,
): Promise<void> {
  setState({ kind: 'starting', label: 'Saving your key securely\u2026', since: Date.now() });
  let record: Project;
  try {
    record = camelize(
      await invoke('add_project', {
        request: { path, api_key: apiKey, project_identifier: identifier, display_name: null },
      }),
    ) as Project;
  } catch (e) {
    setState({ ...back, error: errorText(e) });
    return;
  }
  await openProject(record);
}

async function openProject(p: Project): Promise<void> {
  const name = projectName(p);
  let cancelled = false;
  const cancel = (): void => {
    cancelled = true;
    void invoke('cancel_open').catch(() => {});
    void refresh();
  };
  setState({ kind: 'starting', label: `Opening ${name}`, since: Date.now(), cancel });
  try {
    const url = await invoke('open_project', { id: p.id });
    const label = windowLabel(p.id);
    const exists = (await shellOp('window.exists', { label })) === true;
    if (cancelled) {
      // The open finished before the cancel reached it: stop what it started, unless
      // it was the project already open in its window.
      if (!exists) await invoke('close_project').catch(() => {});
      return;
    }
    if (exists) {
      await shellOp('window.focus', { label });
    } else {
      shellOp('window.create', {
        label,
        url,
        title: `${name} \u2014 ${PRODUCT}`,
        width: 1280,
        height: 860,
      }).catch(() => {});
    }
    await shellOp('window.hide', { label: 'setup' });
    const error = await refresh();
    if (error !== null) throw error;
  } catch (e) {
    if (!cancelled) await recoverFromOpen(errorText(e));
  }
}

async function recoverFromOpen(openError: string): Promise<void> {
  let projects: Project[];
  try {
    projects = await listProjects();
  } catch (e) {
    const listError = errorText(e);
    const errors = listError === openError ? [openError] : [openError, listError];
    const current = state.kind === 'starting' ? state : { kind: 'starting' as const, label: '', since: Date.now() };
    setState({ ...current, failure: { errors, retry: () => void recoverFromOpen(openError) } });
    return;
  }
  setState({ kind: 'projects', projects }, openError);
}

// ---------------------------------------------------------------------------
// Keyboard

/** What Escape does on the screen on display: leave it, or close the open question. */
function escapeAction(s: State): (() => void) | null {
  switch (s.kind) {
    case 'projects': {
      const asking = s.projects.find((p) => p.id === confirmingRemoval);
      return asking ? () => listActions.cancelRemove(asking) : null;
    }
    case 'add-folder':
      return s.canGoBack ? () => void refresh() : null;
    case 'sign-in':
      return () => setState({ kind: 'add-folder', canGoBack: s.canGoBack });
    case 'choose-project':
      return () => void refresh();
    default:
      return null;
  }
}

document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
  const action = escapeAction(state);
  if (!action) return;
  event.preventDefault();
  action();
});

// ---------------------------------------------------------------------------
// Start

setState({ kind: 'loading' });
void startPage();
void fetchVersionAndUpdate();
