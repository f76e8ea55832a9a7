// Small DOM builders shared by the page's screens. Text from the native side is
// always placed with textContent, never parsed as HTML.

export type Child = Node | string | null | undefined | false;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Partial<Record<string, string | boolean>> = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(props)) {
    if (value === undefined || value === false) continue;
    if (name === 'class') node.className = String(value);
    else node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

export function textEl<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, text: string) {
  const node = el(tag, { class: cls });
  node.textContent = text;
  return node;
}

/**
 * A button. `key` names it across re-renders (focus is kept on it); `label`
 * is the accessible name when the visible text alone does not say what the
 * button acts on.
 */
export function button(
  kind: 'primary' | 'quiet' | 'link' | 'danger',
  text: string,
  onClick: () => void,
  key?: string,
  label?: string,
): HTMLButtonElement {
  const b = el('button', { type: 'button', class: kind, 'data-key': key, 'aria-label': label });
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

/**
 * An error box: announced when it gets its text (role alert) and focusable
 * from script, so a failure can be brought into view and to the user's focus.
 * Empty, it shows nothing.
 */
export function errorBox(text: string, action?: HTMLElement): HTMLParagraphElement {
  const box = el('p', { class: 'error', role: 'alert', tabindex: '-1' });
  setError(box, text, action);
  return box;
}

export function setError(box: HTMLElement, text: string, action?: HTMLElement): void {
  if (text === '') box.replaceChildren();
  else if (action) box.replaceChildren(textEl('span', 'error-text', text), ' ', action);
  else box.replaceChildren(textEl('span', 'error-text', text));
}

/** Scrolls a failure into view and moves keyboard focus to it. */
export function showError(box: HTMLElement): void {
  box.scrollIntoView({ block: 'center' });
  box.focus({ preventScroll: true });
  // Rows laid out on their way into view may turn out taller than estimated:
  // look again once they have been.
  requestAnimationFrame(() => requestAnimationFrame(() => box.isConnected && box.scrollIntoView({ block: 'center' })));
}
