# installer-info against hostile and signed images, and a release pipeline that gates on its JSON.
