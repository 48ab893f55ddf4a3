// A minimal DOM element for the demo page's node tests: children, text,
// click listeners, and the form fields the page's scripts read.
export class FakeElement {
  constructor(tag, id = '') {
    this.tagName = tag;
    this.id = id;
    this.children = [];
    this.ownText = '';
    this.className = '';
    this.disabled = false;
    this.value = '';
    this.listeners = [];
  }
  appendChild(child) {
    this.children.push(child);
    return child;
  }
  get textContent() {
    return this.ownText + this.children.map((c) => c.textContent).join('');
  }
  set textContent(value) {
    this.ownText = String(value);
    this.children = [];
  }
  addEventListener(type, fn) {
    this.listeners.push({ type, fn });
  }
  click() {
    if (this.disabled) return;
    for (const l of this.listeners) if (l.type === 'click') l.fn({ type: 'click' });
  }
  // Every descendant that `predicate` accepts, in document order.
  findAll(predicate, out = []) {
    for (const c of this.children) {
      if (predicate(c)) out.push(c);
      c.findAll(predicate, out);
    }
    return out;
  }
}
