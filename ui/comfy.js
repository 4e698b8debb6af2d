// ComfyUI workflows: filled in with the Create image section.
window.ComfyWf = {};
